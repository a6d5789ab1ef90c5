// Answers of the log-in, the token check and the password change.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sodium.h>

#include <boost/json.hpp>

#include "auth_fixture.hpp"
#include "common/http.hpp"
#include "database/password.hpp"
#include "database/users.hpp"
#include "handler/auth.hpp"
#include "handler/system.hpp"
#include "helper/login_throttle.hpp"
#include "helper/session.hpp"

namespace {

using authtest::kAdminPassword;
using authtest::StderrCapture;
using tarvo::http::Request;
using tarvo::http::Response;
using ::testing::HasSubstr;
using ::testing::StartsWith;

struct Answer {
  int status;
  std::string body;
  std::string log;
  Response res;
};

// Builds a bare POST request with only a body and headers; no remote address is set. Resetting
// both limits first makes every call start from a clean throttle and log-limit state, so a table
// of cases can run in any order.
template <class H>
Answer call(H handler, std::string body, tarvo::http::Fields headers = {}) {
  Request req;
  req.method = "POST";
  req.body = std::move(body);
  req.headers = std::move(headers);
  Response res;
  // Each call stands for itself: neither the log's once-a-second limit of
  // "User not found" nor the log-in throttle carries over from the call before.
  tarvo::database::testing::resetUserNotFoundLog();
  tarvo::helper::testing::resetLoginThrottle();
  // The capture begins just before the handler runs, so the answer's log holds only what this one
  // call wrote; its text is read in the return statement, while the capture is still alive.
  StderrCapture err;
  handler(req, res);
  // The Response is returned whole alongside the copied status and body, so tests can still read
  // headers such as Content-Type or Retry-After.
  return {res.status, res.body, err.text(), res};
}

// Serializes username and password in insertion order; extra is raw member text placed before the
// closing brace, e.g. adminBody("pw", R"("rememberme":true)") gives
// {"username":"admin","password":"pw","rememberme":true}.
std::string adminBody(std::string password, std::string extra = "") {
  boost::json::object o{{"username", "admin"}, {"password", password}};
  std::string s = boost::json::serialize(o);
  // s.size() - 1 is the position of the final '}'; extra is not checked, so it must itself be
  // valid member text.
  if (!extra.empty()) s.insert(s.size() - 1, "," + extra);
  return s;
}

// The claims of a token from a log-in answer.
boost::json::object claimsOf(const std::string& body) {
  // The body must be JSON with a string "message", or boost::json throws here and the test fails.
  std::string token(boost::json::parse(body).at("message").as_string());
  auto d1 = token.find('.');
  auto d2 = token.find('.', d1 + 1);
  // The claims are the second of the token's dot-separated parts, between the first and second
  // dot.
  std::string part = token.substr(d1 + 1, d2 - d1 - 1);
  // The encoded length always bounds the decoded length, so this buffer is large enough; it is cut
  // to the decoded size below.
  std::string json(part.size(), '\0');
  std::size_t len = 0;
  // URL-safe alphabet without padding; len receives the number of decoded bytes.
  sodium_base642bin(reinterpret_cast<unsigned char*>(json.data()), json.size(), part.data(),
                    part.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  json.resize(len);
  return boost::json::parse(json).as_object();
}

// Each test gets a store from StoreTest, then start(), then a fixed signing secret so log-ins can
// sign tokens; the secret is cleared again before the store is torn down.
class Handlers : public authtest::StoreTest {
 protected:
  void SetUp() override {
    authtest::StoreTest::SetUp();
    start();
    tarvo::helper::testing::setServerSecret("handler-test-key");
  }
  void TearDown() override {
    tarvo::helper::testing::setServerSecret("");
    authtest::StoreTest::TearDown();
  }
  Answer login(std::string body) { return call(tarvo::handler::Login, std::move(body)); }
  Answer change(std::string body) { return call(tarvo::handler::ChangePassword, std::move(body)); }
};

TEST_F(Handlers, LoginIssuesATokenForEitherLifetime) {
  // 86,400 s is one day, 7,776,000 s is ninety days; the third body also shows the member name is
  // matched regardless of letter case.
  for (auto [extra, lifetime] : {std::pair{"", 86'400},
                                 {R"("rememberme":false)", 86'400},
                                 {R"("RememberMe":true)", 7'776'000}}) {
    SCOPED_TRACE(extra);
    // before and after bracket the log-in, so exp must lie between before + lifetime and after +
    // lifetime, plus slack for the per-second bump below across this loop's three log-ins.
    auto before = tarvo::helper::nowSeconds();
    auto a = login(adminBody(kAdminPassword, extra));
    auto after = tarvo::helper::nowSeconds();
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.res.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(a.log, "");
    auto claims = claimsOf(a.body);
    // Exactly two claims, with "exp" serialized first, pins the claim order the token is written
    // in.
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_EQ(claims.begin()->key(), "exp");
    EXPECT_EQ(claims.at("username"), "admin");
    auto exp = claims.at("exp").as_int64();
    // Log-ins of one second get tokens of their own: a later "exp" by a second each.
    EXPECT_GE(exp, before + lifetime);
    EXPECT_LE(exp, after + lifetime + 2);
  }
}

// Malformed bodies, non-objects, a wrongly typed rememberme and brackets nested 100,000 deep give
// 400; a wrong or empty password for the existing admin gives 401 without logging, while unknown
// names do log.
TEST_F(Handlers, LoginRefusals) {
  struct Case {
    std::string body;
    int status;
    std::string error;  // prefix of the answer's error
    // Whether stderr must mention "User not found"; true exactly where the username matches no
    // stored user.
    bool logsNotFound;
  } cases[] = {
      {"", 400, "invalid JSON: EOF", false},
      {"   ", 400, "invalid JSON: EOF", false},
      {"username=admin", 400, "invalid JSON: ", false},
      {R"({"username":"admin")", 400, "invalid JSON: ", false},
      {R"(["admin"])", 400, "invalid JSON: ", false},
      {adminBody(kAdminPassword, R"("rememberme":"yes")"), 400, "invalid JSON: ", false},
      {std::string(100'000, '[') + std::string(100'000, ']'), 400, "invalid JSON: ", false},
      {adminBody("wrong"), 401, "invalid credentials", false},
      {adminBody(""), 401, "invalid credentials", false},
      {R"({"username":"Admin","password":"initial-Pw-1"})", 401, "invalid credentials", true},
      {R"({"username":"","password":""})", 401, "invalid credentials", true},
      {"{}", 401, "invalid credentials", true},
      {R"({"username":")" + std::string(1 << 20, 'a') + R"(","password":"x"})", 401,
       "invalid credentials", true},
  };
  for (const auto& c : cases) {
    // Only the first 60 characters go into the trace, since some bodies reach a million bytes.
    SCOPED_TRACE(c.body.substr(0, 60));
    auto a = login(c.body);
    EXPECT_EQ(a.status, c.status);
    // Every refusal, whatever its status, answers with a JSON object holding an "error" string.
    auto error = boost::json::parse(a.body).at("error").as_string();
    EXPECT_THAT(std::string(error), StartsWith(c.error));
    if (c.logsNotFound) {
      EXPECT_THAT(a.log, HasSubstr("User not found"));
    } else {
      EXPECT_EQ(a.log, "");
    }
  }
}

TEST_F(Handlers, LoginReportsAStoreFailure) {
  tarvo::database::closeDb();
  auto a = login(adminBody(kAdminPassword));
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"user store is not open"})");
}

// A record holding a clear password: a wrong guess must leave it byte for byte unchanged, the
// right one must replace it by a hash, and the same password must then still log in against that
// hash.
TEST_F(Handlers, ClearPasswordOfAnOlderInstallationIsHashedOnLogIn) {
  putRaw("user:admin", R"({"ID":0,"Username":"admin","Password":"legacy-pw"})");
  EXPECT_EQ(login(adminBody("wrong")).status, 401);
  EXPECT_EQ(raw("user:admin"), R"({"ID":0,"Username":"admin","Password":"legacy-pw"})");

  EXPECT_EQ(login(adminBody("legacy-pw")).status, 200);
  auto stored = tarvo::database::GetUser("admin");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(tarvo::database::isPasswordHash(stored->Password));
  EXPECT_EQ(raw("user:admin")->find("legacy-pw"), std::string::npos);
  EXPECT_EQ(login(adminBody("legacy-pw")).status, 200);
}

TEST_F(Handlers, RequireToken) {
  // One token expires in 60 s; the other's exp equals now, which verification refuses because exp
  // must lie strictly in the future.
  auto token = tarvo::helper::signToken("admin", tarvo::helper::nowSeconds() + 60);
  auto expired = tarvo::helper::signToken("admin", tarvo::helper::nowSeconds());
  ASSERT_TRUE(token && expired);
  // The scheme word is matched in any letter case but must be followed by exactly one space; any
  // other shape answers "token required", while a well-formed header with an unusable token
  // answers "invalid credentials".
  struct Case {
    std::optional<std::string> header;
    int status;  // 0: the request goes on
    std::string body;
  } cases[] = {
      {"Bearer " + *token, 0, ""},
      {"bearer " + *token, 0, ""},
      {"BEARER " + *token, 0, ""},
      {std::nullopt, 401, R"({"error":"token required"})"},
      {"", 401, R"({"error":"token required"})"},
      {"Bearer", 401, R"({"error":"token required"})"},
      {"Bearer ", 401, R"({"error":"token required"})"},
      {"Bearer\t" + *token, 401, R"({"error":"token required"})"},
      {"Bearer" + *token, 401, R"({"error":"token required"})"},
      {"Basic " + *token, 401, R"({"error":"token required"})"},
      {*token, 401, R"({"error":"token required"})"},
      {"Bearer  " + *token, 401, R"({"error":"invalid credentials"})"},
      {"Bearer " + *token + " ", 401, R"({"error":"invalid credentials"})"},
      {"Bearer " + *expired, 401, R"({"error":"invalid credentials"})"},
      {"Bearer x", 401, R"({"error":"invalid credentials"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    Request req;
    // The header name is lower case here and capitalized in LogOutAndLogOutEverywhere;
    // requireToken must find it either way.
    if (c.header) req.headers.emplace_back("authorization", *c.header);
    Response res;
    bool passed = tarvo::handler::requireToken(req, res);
    EXPECT_EQ(passed, c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.body, c.body);
    } else {
      // A token that passes leaves the response untouched, so the next handler still writes the
      // whole answer.
      EXPECT_EQ(res.body, "");
    }
  }
}

TEST_F(Handlers, LogOutAndLogOutEverywhere) {
  auto tokenOf = [](const Answer& a) {
    return std::string(boost::json::parse(a.body).at("message").as_string());
  };
  auto passes = [](const std::string& token) {
    Request req;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    Response res;
    bool ok = tarvo::handler::requireToken(req, res);
    if (!ok) {
      // A revoked token is refused as invalid credentials, not as a missing token.
      EXPECT_EQ(res.body, R"({"error":"invalid credentials"})");
    }
    return ok;
  };
  auto bearer = [](const std::string& token) {
    return tarvo::http::Fields{{"Authorization", "Bearer " + token}};
  };
  // Two log-ins of one user; their different lifetimes give different tokens, checked below so
  // revoking one cannot be mistaken for revoking both.
  const std::string day = tokenOf(login(adminBody(kAdminPassword)));
  const std::string kept = tokenOf(login(adminBody(kAdminPassword, R"("rememberme":true)")));
  ASSERT_NE(day, kept);

  // Log-out takes its token from the bearer header and answers 200 with an empty body; only that
  // token stops working.
  Answer out = call(tarvo::handler::logout, "", bearer(day));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "");
  EXPECT_FALSE(passes(day));
  EXPECT_TRUE(passes(kept));

  // Log-out everywhere, sent with the remaining token, leaves that token refused as well.
  Answer all = call(tarvo::handler::logoutEverywhere, "", bearer(kept));
  EXPECT_EQ(all.status, 200);
  EXPECT_FALSE(passes(kept));
  // A log-in afterwards gets a token that works.
  EXPECT_TRUE(passes(tokenOf(login(adminBody(kAdminPassword, R"("rememberme":true)")))));
}

TEST_F(Handlers, ChangePassword) {
  // The raw record before any attempt; each refusal must leave it exactly as it was.
  auto before = raw("user:admin");
  struct Refusal {
    std::string body;
    int status;
    std::string error;
  } refusals[] = {
      {"", 400, "invalid JSON: EOF"},
      {R"({"password":1})", 400, "invalid JSON: "},
      {R"({"password":"initial-Pw-1","newPassword":)", 400, "invalid JSON: "},
      {R"({"password":"wrong","newPassword":"long enough"})", 401, "incorrect current password"},
      {R"({"newPassword":"long enough"})", 401, "incorrect current password"},
      // A new password that would be guessed at once is refused before the
      // current one is checked; characters count, not bytes.
      {R"({"password":"initial-Pw-1","newPassword":""})", 400,
       "new password must have at least 8 characters"},
      {R"({"password":"initial-Pw-1"})", 400, "new password must have at least 8 characters"},
      {R"({"password":"initial-Pw-1","newPassword":"a"})", 400,
       "new password must have at least 8 characters"},
      {R"({"password":"initial-Pw-1","newPassword":"\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4"})",
       400, "new password must have at least 8 characters"},
      {R"({"password":"wrong","newPassword":"1234567"})", 400,
       "new password must have at least 8 characters"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.body);
    auto a = change(r.body);
    EXPECT_EQ(a.status, r.status);
    EXPECT_THAT(std::string(boost::json::parse(a.body).at("error").as_string()),
                StartsWith(r.error));
    EXPECT_EQ(raw("user:admin"), before);
  }

  // Member names match in any letter case.
  auto ok = change(R"({"PASSWORD":"initial-Pw-1","newPassword":"second-Pw"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "");
  // Success answers 200 with no body and no Content-Type header.
  EXPECT_EQ(ok.res.header("Content-Type"), std::nullopt);
  EXPECT_EQ(login(adminBody("second-Pw")).status, 200);
  EXPECT_EQ(login(adminBody(kAdminPassword)).status, 401);

  // Eight characters are enough, eight two-byte ones too; stored hashed.
  EXPECT_EQ(change(R"({"password":"second-Pw","newPassword":"12345678"})").status, 200);
  EXPECT_EQ(login(adminBody("12345678")).status, 200);
  // Eight "ä" are 16 bytes and 8 characters, just enough.
  const std::string eight = "\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4";
  EXPECT_EQ(change(R"({"password":"12345678","newPassword":")" + eight + "\"}").status, 200);
  EXPECT_EQ(login(adminBody("\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4\u00e4")).status, 200);
  EXPECT_TRUE(tarvo::database::isPasswordHash(tarvo::database::GetUser("admin")->Password));
}

TEST_F(Handlers, WrongCurrentPasswordsCountAsFailedLogInsOfTheAddress) {
  // A stolen session must not become the password: the guesses are throttled
  // like those of the log-in, and lock the log-in of that address too.
  tarvo::helper::testing::resetLoginThrottle();
  // Unlike call, send sets a remote address, which the throttle counts failures by.
  auto send = [](auto handler, std::string body, std::string from) {
    Request req;
    req.method = "PUT";
    req.body = std::move(body);
    req.remoteAddr = std::move(from);
    Response res;
    StderrCapture err;
    handler(req, res);
    return res;
  };
  const std::string wrong = R"({"password":"wrong","newPassword":"long enough"})";
  const std::string right = R"({"password":"initial-Pw-1","newPassword":"long enough"})";
  // kLoginFailures wrong current passwords from one address are answered 401 each; the next
  // attempt from that address is refused with 429 even when its password is right.
  for (int i = 0; i < tarvo::helper::kLoginFailures; ++i)
    EXPECT_EQ(send(tarvo::handler::ChangePassword, wrong, "10.0.0.7").status, 401) << i;
  for (const std::string& body : {wrong, right}) {
    auto r = send(tarvo::handler::ChangePassword, body, "10.0.0.7");
    EXPECT_EQ(r.status, 429);
    EXPECT_EQ(r.body, R"({"error":"too many failed log-ins"})");
    EXPECT_EQ(r.header("Retry-After"), "60");
  }
  // The lock-out recorded by ChangePassword also refuses Login from that address.
  EXPECT_EQ(send(tarvo::handler::Login, adminBody(kAdminPassword), "10.0.0.7").status, 429);
  // Nothing was written, and other addresses go on.
  EXPECT_EQ(send(tarvo::handler::Login, adminBody(kAdminPassword), "10.0.0.8").status, 200);
  EXPECT_EQ(send(tarvo::handler::ChangePassword, right, "10.0.0.8").status, 200);
  // Cleared again so this address's lock-out cannot reach later tests.
  tarvo::helper::testing::resetLoginThrottle();
}

TEST_F(Handlers, ChangePasswordWithoutAdmin) {
  // With the store closed, ChangePassword answers 500 with the store's error.
  tarvo::database::closeDb();
  auto closed = change(R"({"password":"x","newPassword":"long enough"})");
  EXPECT_EQ(closed.status, 500);
  EXPECT_EQ(closed.body, R"({"error":"user store is not open"})");

  ::unsetenv("ADMIN_PASSWORD");
  std::filesystem::remove_all(root_ + "/var");
  start();
  auto a = change(R"({"password":"","newPassword":"long enough"})");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"error":"incorrect current password"})");
  EXPECT_THAT(a.log, HasSubstr("User not found"));
  EXPECT_EQ(raw("user:admin"), std::nullopt);
}

}  // namespace
