// The account end to end: log-in on both paths, the token check in front of the
// protected routes, the password change, and what survives a restart (account,
// generated signing key).
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <filesystem>

#include "harness.hpp"

namespace itest {

// Logs in as admin and returns the "message" string of the JSON answer, with `remember` sent as
// "rememberme". On a status other than 200, or an answer without a string message, it records a
// non-fatal failure and returns "". Callers therefore check for empty before using the token.
std::string loginToken(const std::string& password, bool remember) {
  boost::json::object body{{"username", "admin"}, {"password", password}, {"rememberme", remember}};
  auto r = http("POST", "/api/v2/system/login", {}, boost::json::serialize(body));
  if (r.status != 200) {
    ADD_FAILURE() << "log-in answered " << r.status << " " << r.body << r.error;
    return "";
  }
  boost::json::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  // An unparsable body, a non-object, or a missing or non-string "message" all count as no token.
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

// Body of the password-change route: the current password and the one to set.
std::string passwordChange(const std::string& current, const std::string& next) {
  return boost::json::serialize(boost::json::object{{"password", current}, {"newPassword", next}});
}

// Every byte of every file below dir.
std::string allBytes(const fs::path& dir) {
  // The files are concatenated, so one find tells whether a secret appears in any file of the
  // state directory.
  std::string out;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (entry.is_regular_file()) out += readFile(entry.path());
  return out;
}

TEST_F(GatewayTest, LogInAndTheTokenCheck) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  // Both log-in paths must answer alike for a right password, a wrong one and an empty body.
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
    // An empty body is rejected as unparsable JSON with 400, before any credential check.
    EXPECT_EQ(empty.body, R"({"error":"invalid JSON: EOF"})");
  }

  auto none = http("GET", kProtected);
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(none.body, R"({"error":"token required"})");
  // A token the service did not sign is refused with the same body as a wrong password.
  auto forged = http("GET", kProtected, bearer("eyJhbGciOiJub25lIn0.eyJleHAiOjk5OTk5OTk5OTl9."));
  EXPECT_EQ(forged.status, 401);
  EXPECT_EQ(forged.body, R"({"error":"invalid credentials"})");

  // With a fresh token the request reaches its handler, whatever that answers.
  auto reached = http("GET", kProtected, bearer(loginToken()));
  // Status 0 means no answer arrived, which would otherwise pass the "not 401" check.
  EXPECT_NE(reached.status, 401) << reached.body;
  EXPECT_NE(reached.status, 0) << reached.error;

  // Failed log-ins log nothing but the unknown name.
  auto unknown = http("POST", "/api/v2/system/login", {}, R"({"username":"root","password":"x"})");
  EXPECT_EQ(unknown.status, 401);
  // The unknown user name may appear in the log, but the password never may.
  EXPECT_NE(gw.stderrText().find("User not found"), std::string::npos);
  EXPECT_EQ(gw.stderrText().find(kAdminPassword), std::string::npos);
}

TEST_F(GatewayTest, PasswordChangeAndRestart) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  const std::string next = "changed-Pw-2";
  std::string token = loginToken();
  ASSERT_FALSE(token.empty());

  // A valid token alone does not allow the change; the current password must match.
  auto refused =
      http("PUT", "/api/v2/system/admin/password", bearer(token), passwordChange("wrong", next));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"incorrect current password"})");
  // Without a token the route is refused before the passwords are looked at, even when both are
  // right.
  auto noToken =
      http("PUT", "/api/v2/system/admin/password", {}, passwordChange(kAdminPassword, next));
  EXPECT_EQ(noToken.status, 401);
  EXPECT_EQ(noToken.body, R"({"error":"token required"})");

  auto changed = http("PUT", "/api/v2/system/admin/password", bearer(token),
                      passwordChange(kAdminPassword, next));
  EXPECT_EQ(changed.status, 200);
  // A successful change answers 200 with an empty body and no Content-Type.
  EXPECT_EQ(changed.body, "");
  EXPECT_FALSE(changed.hasHeader("Content-Type"));

  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials(kAdminPassword)).status, 401);
  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials(next)).status, 200);
  // Sessions issued before the change stay valid.
  EXPECT_NE(http("GET", kProtected, bearer(token)).status, 401);

  // The account and the sessions survive a restart, whatever ADMIN_PASSWORD says now.
  gw.stop();
  // A different ADMIN_PASSWORD at start does not replace the stored account; only the changed
  // password logs in.
  ASSERT_TRUE(gw.start({.env = {{"ADMIN_PASSWORD", "yet-another"}}})) << gw.stderrText();
  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials(next)).status, 200);
  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials("yet-another")).status, 401);
  EXPECT_NE(http("GET", kProtected, bearer(token)).status, 401);

  gw.stop();
  // Reading after stop means every file the service wrote is complete.
  std::string stored = allBytes(kStateDir);
  EXPECT_FALSE(stored.empty());
  // None of the three passwords ever used may be stored in plain form; an argon2id hash string
  // must be.
  for (const std::string& pw : {std::string(kAdminPassword), next, std::string("yet-another")})
    EXPECT_EQ(stored.find(pw), std::string::npos) << pw;
  EXPECT_NE(stored.find("$argon2id$"), std::string::npos);
}

TEST_F(GatewayTest, LogOutAndLogOutEverywhereHoldAcrossRestarts) {
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  // Tokens of different lifetimes differ even when issued in the same second.
  const std::string day = loginToken(kAdminPassword, false);
  const std::string kept = loginToken(kAdminPassword, true);
  ASSERT_FALSE(day.empty() || kept.empty());
  auto status = [](const std::string& token) {
    return http("GET", kProtected, bearer(token)).status;
  };

  auto out = http("POST", "/api/v2/system/logout", bearer(day));
  EXPECT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, "");
  // Logging out with an already revoked token is refused like any invalid token.
  auto again = http("POST", "/api/v2/system/logout", bearer(day));
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body, R"({"error":"invalid credentials"})");
  // Logging out one session leaves the other valid.
  EXPECT_NE(status(kept), 401);

  gw.stop();
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  // The revocation outlives a restart.
  EXPECT_EQ(status(day), 401);
  EXPECT_NE(status(kept), 401);

  // Logging out everywhere revokes the token it is called with and every one issued before.
  EXPECT_EQ(http("POST", "/api/v2/system/logout/everywhere", bearer(kept)).status, 200);
  EXPECT_EQ(status(kept), 401);
  EXPECT_EQ(status(day), 401);
  // A token issued after that is valid again.
  const std::string after = loginToken(kAdminPassword, false);
  EXPECT_NE(status(after), 401);

  gw.stop();
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  // Both the mass revocation and the later token's validity survive a restart.
  EXPECT_EQ(status(kept), 401);
  EXPECT_NE(status(after), 401);
  // Only digests are kept, never a token.
  gw.stop();
  const std::string stored = allBytes(kStateDir);
  for (const std::string& t : {day, kept, after})
    EXPECT_EQ(stored.find(t.substr(t.rfind('.') + 1)), std::string::npos);
}

TEST_F(GatewayTest, WithoutInitialPasswordThereIsNoAccount) {
  // Without ADMIN_PASSWORD there is no account, so even "" and "admin" are refused.
  ASSERT_TRUE(gw.start({.unset = {"ADMIN_PASSWORD"}})) << gw.stderrText();
  EXPECT_NE(gw.stderrText().find("ADMIN_PASSWORD is not set"), std::string::npos);
  for (const char* pw : {"", "admin"})
    EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials(pw)).status, 401);
  gw.stop();

  // The next start with ADMIN_PASSWORD set creates the account.
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  EXPECT_FALSE(loginToken().empty());
}

TEST_F(GatewayTest, FirstSetupWithTheCodeShownAtTheDevice) {
  const fs::path codeFile = fs::path(kStateDir) / "setup.code";
  const fs::path issue = "/etc/issue.d/tarvo-webapi-setup.issue";
  const fs::path motd = "/run/motd.d/tarvo-webapi-setup";
  ASSERT_TRUE(gw.start({.unset = {"ADMIN_PASSWORD"}})) << gw.stderrText();
  const std::string code = readFile(codeFile);
  // 13 bytes: twelve characters and a line end.
  ASSERT_EQ(code.size(), 13u) << code;  // 12 characters and a line end
  struct stat st {};
  ASSERT_EQ(::stat(codeFile.c_str(), &st), 0);
  // Only the owner may read or write the code file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The code is shown in three groups of four, so "ABCD1234EFGH" is shown as "ABCD-1234-EFGH".
  const std::string shown = code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8, 4);
  // The grouped code must be printed on stderr and in both the issue and motd banners.
  for (const std::string& where : {gw.stderrText(), readFile(issue), readFile(motd)})
    EXPECT_NE(where.find("setup code " + shown), std::string::npos) << where;
  auto needed = http("GET", "/api/v2/system/setup");
  // {"message":true} reports that setup is still possible.
  EXPECT_EQ(needed.body, R"({"message":true})");

  // The same code after a restart.
  gw.stop();
  ASSERT_TRUE(gw.start({.unset = {"ADMIN_PASSWORD"}})) << gw.stderrText();
  // The code is kept in state and reused, not regenerated.
  EXPECT_EQ(readFile(codeFile), code);

  auto setup = [](const std::string& from, const std::string& typed, const std::string& pw) {
    return requestFrom(
        from, "POST", "/api/v2/system/setup", {},
        boost::json::serialize(boost::json::object{{"code", typed}, {"password", pw}}));
  };
  // Replaces the last character with 'A', or with 'B' when it already is 'A', so the code always
  // differs from the right one.
  const std::string wrong = code.substr(0, 11) + (code[11] == 'A' ? "B" : "A");
  // Five refused attempts from one address, including a repeat, an empty code, an all-zero grouped
  // one and a 200-character one.
  for (const std::string& typed :
       {wrong, std::string(""), std::string("0000-0000-0000"), wrong, std::string(200, 'A')}) {
    auto r = setup("127.0.0.2", typed, "a-good-password");
    EXPECT_EQ(r.status, 401) << typed;
    EXPECT_EQ(r.body, R"({"error":"invalid setup code"})");
  }
  // After those failures the right code from the same address is answered 429 with Retry-After
  // rather than accepted.
  auto throttled = setup("127.0.0.2", shown, "a-good-password");
  EXPECT_EQ(throttled.status, 429);
  EXPECT_TRUE(throttled.hasHeader("Retry-After"));

  // Typed in lower case with blanks, from another address; the password rule first.
  std::string typed = shown;
  for (char& c : typed)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::replace(typed.begin(), typed.end(), '-', ' ');
  // A too-short password is refused with 400 before the code is spent, so the same code works
  // next.
  auto shortPw = setup("127.0.0.3", typed, "short");
  EXPECT_EQ(shortPw.status, 400);
  EXPECT_EQ(shortPw.body, R"({"error":"new password must have at least 8 characters"})");
  auto made = setup("127.0.0.3", typed, "first-Pw-set");
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_EQ(made.body, "");

  // Once: the code and its banners are gone and every further setup is refused.
  for (const fs::path& gone : {codeFile, issue, motd})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  // Once the account exists, setup answers 409 even with the right code.
  auto again = setup("127.0.0.4", typed, "another-Pw-1");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"error":"the administrator account exists already"})");
  EXPECT_EQ(http("GET", "/api/v2/system/setup").body, R"({"message":false})");
  EXPECT_FALSE(loginToken("first-Pw-set").empty());
  EXPECT_EQ(http("POST", "/api/v2/system/login", {}, credentials("another-Pw-1")).status, 401);

  // A restart makes no new code.
  gw.stop();
  // With the account made, a start without ADMIN_PASSWORD writes no code file and prints no code.
  ASSERT_TRUE(gw.start({.unset = {"ADMIN_PASSWORD"}})) << gw.stderrText();
  EXPECT_FALSE(fs::exists(codeFile));
  EXPECT_EQ(gw.stderrText().find("setup code"), std::string::npos) << gw.stderrText();
}

TEST_F(GatewayTest, GeneratedSigningKeyIsKeptAcrossRestarts) {
  ASSERT_TRUE(gw.start({.unset = {"SERVER_SECRET"}})) << gw.stderrText();
  // A token kept across restarts is needed to tell whether the key survives.
  std::string token = loginToken("itest-admin-pw", true);
  ASSERT_FALSE(token.empty());
  EXPECT_NE(http("GET", kProtected, bearer(token)).status, 401);
  gw.stop();

  const fs::path keyFile = fs::path(kStateDir) / "session.key";
  std::string key = readFile(keyFile);
  // The generated key is stored as 32 bytes, readable by the owner alone.
  ASSERT_EQ(key.size(), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(keyFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(gw.stderrText().find("SERVER_SECRET is not set"), std::string::npos);
  // The key itself must not be logged.
  EXPECT_EQ(gw.stderrText().find(key), std::string::npos);

  // An empty SERVER_SECRET is treated as unset, so the stored key is reused and the old token
  // still passes.
  ASSERT_TRUE(gw.start({.env = {{"SERVER_SECRET", ""}}})) << gw.stderrText();
  EXPECT_NE(http("GET", kProtected, bearer(token)).status, 401);
  EXPECT_EQ(readFile(keyFile), key);
  gw.stop();

  // A configured key takes over: tokens of the generated one no longer pass.
  ASSERT_TRUE(gw.start()) << gw.stderrText();
  // After a start with a configured key, the token signed by the generated key is refused.
  auto refused = http("GET", kProtected, bearer(token));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, R"({"error":"invalid credentials"})");
}

}  // namespace
}  // namespace itest
