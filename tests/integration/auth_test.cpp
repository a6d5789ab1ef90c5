// The account end to end: log-in on both paths, the token check in front of the
// protected routes, the password change, and what survives a restart (account,
// generated signing key).
#include <sys/stat.h>
#include <sys/wait.h>

#include <boost/json.hpp>
#include <filesystem>

#include "harness.hpp"

namespace itest {

std::string loginToken(const std::string& password, bool remember) {
  boost::json::object body{{"username", "admin"}, {"password", password}, {"rememberme", remember}};
  auto r = http("POST", "/api/v2/system/login", {}, boost::json::serialize(body));
  if (r.status != 200) {
    ADD_FAILURE() << "log-in answered " << r.status << " " << r.body << r.error;
    return "";
  }
  boost::json::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("message") || !v.at("message").is_string()) {
    ADD_FAILURE() << "log-in answer without a token: " << r.body;
    return "";
  }
  return std::string(v.at("message").as_string());
}

namespace {

namespace fs = std::filesystem;

// A protected route without side effects.
constexpr const char* kProtected = "/api/v2/services/amqp/config";

std::string passwordChange(const std::string& current, const std::string& next) {
  return boost::json::serialize(boost::json::object{{"password", current}, {"newPassword", next}});
}

// Every byte of every file below dir.
std::string allBytes(const fs::path& dir) {
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out += readFile(entry.path());
  return out;
}

TEST_F(GatewayTest, LogInAndTheTokenCheck) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  for (const char* path : {"/api/v2/system/login", "/api/v2/system/tarvo/signin"}) {
    SCOPED_TRACE(path);
    auto ok = http("POST", path, {}, credentials(kAdminPassword));
    EXPECT_EQ(ok.status, 200) << ok.body;
    EXPECT_EQ(ok.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_TRUE(ok.body.starts_with(R"({"message":"eyJ)")) << ok.body;
    auto wrong = http("POST", path, {}, credentials("wrong"));
    EXPECT_EQ(wrong.status, 401);
    EXPECT_EQ(wrong.body, R"({"error":"invalid credentials"})");
    auto empty = http("POST", path, {}, "");
    EXPECT_EQ(empty.status, 400);
    EXPECT_EQ(empty.body, R"({"error":"invalid JSON: EOF"})");
  }

  auto none = http("GET", kProtected);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":"token required"})");
  auto forged = http("GET", kProtected, bearer("eyJhbGciOiJub25lIn0.eyJleHAiOjk5OTk5OTk5OTl9."));
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, R"({"error":"invalid credentials"})");

  // With a fresh token the request reaches its handler, whatever that answers.
  auto reached = http("GET", kProtected, bearer(loginToken()));
  EXPECT_NE(reached.status, 401) << reached.body;
  EXPECT_NE(reached.status, 0) << reached.error;

  // Failed log-ins log nothing but the unknown name.
  auto unknown = http("POST", "/api/v2/system/login", {}, R"({"username":"root","password":"x"})");
  EXPECT_EQ(unknown.status, 401);
  EXPECT_NE(gw.stderrText().find("User not found"), std::string::npos);
  EXPECT_EQ(gw.stderrText().find(kAdminPassword), std::string::npos);
}

TEST_F(GatewayTest, PasswordChangeAndRestart) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string next = "changed-Pw-2";
  std::string token = loginToken();
  ASSERT_FALSE(token.empty());

  auto refused =
      http("PUT", "/api/v2/system/admin/password", bearer(token), passwordChange("wrong", next));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"incorrect current password"})");
  auto noToken =
      http("PUT", "/api/v2/system/admin/password", {}, passwordChange(kAdminPassword, next));
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.body, R"({"error":"token required"})");

  auto changed = http("PUT", "/api/v2/system/admin/password", bearer(token),
                      passwordChange(kAdminPassword, next));
  EXPECT_EQ(changed.status, 200);
  EXPECT_EQ(changed.body, "");
  EXPECT_FALSE(changed.hasHeader("Content-Type"));

  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials(kAdminPassword)).status, 401);
  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials(next)).status, 200);
  // Sessions issued before the change stay valid.
  EXPECT_NE(http("GET", kProtected, bearer(token)).status, 401);

  // The account and the sessions survive a restart, whatever ADMIN_PASSWORD says now.
  gw.stop();
  ASSERT_TRUE(gw.start({.env = {{"ADMIN_PASSWORD", "yet-another"}}})) << gw.stderrText();
  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials(next)).status, 200);
  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials("yet-another")).status, 401);
  EXPECT_NE(http("GET", kProtected, bearer(token)).status, 401);

  gw.stop();
  std::string stored = allBytes(kStateDir);
  EXPECT_FALSE(stored.empty());
  for (const std::string& pw : {std::string(kAdminPassword), next, std::string("yet-another")})
    EXPECT_EQ(stored.find(pw), std::string::npos) << pw;
  EXPECT_NE(stored.find("$argon2id$"), std::string::npos);
}

TEST_F(GatewayTest, WithoutInitialPasswordThereIsNoAccount) {
  ASSERT_TRUE(gw.start({.unset = {"ADMIN_PASSWORD"}})) << gw.stderrText();
  EXPECT_NE(gw.stderrText().find("ADMIN_PASSWORD is not set"), std::string::npos);
  for (const char* pw : {"", "admin"})
    EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials(pw)).status, 401);
  gw.stop();

  ASSERT_TRUE(gw.start()) << gw.stderrText();
  EXPECT_FALSE(loginToken().empty());
}

TEST_F(GatewayTest, GeneratedSigningKeyIsKeptAcrossRestarts) {
  ASSERT_TRUE(gw.start({.unset = {"SERVER_SECRET"}})) << gw.stderrText();
  std::string token = loginToken("itest-admin-pw", true);
  ASSERT_FALSE(token.empty());
  EXPECT_NE(http("GET", kProtected, bearer(token)).status, 401);
  gw.stop();

  const fs::path keyFile = fs::path(kStateDir) / "session.key";
  std::string key = readFile(keyFile);
  ASSERT_EQ(key.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(gw.stderrText().find("SERVER_SECRET is not set"), std::string::npos);
  EXPECT_EQ(gw.stderrText().find(key), std::string::npos);

  ASSERT_TRUE(gw.start({.env = {{"SERVER_SECRET", ""}}})) << gw.stderrText();
  EXPECT_NE(http("GET", kProtected, bearer(token)).status, 401);
  EXPECT_EQ(readFile(keyFile), key);
  gw.stop();

  // A configured key takes over: tokens of the generated one no longer pass.
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  auto refused = http("GET", kProtected, bearer(token));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"invalid credentials"})");
}

}  // namespace
}  // namespace itest
