// The cloud portal link through the real server, against a stand-in portal on
// loopback inside the test's network namespace.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_portal.hpp"
#include "harness.hpp"

namespace {

using namespace itest;
using tarvo::test::FakePortal;
using tarvo::test::PortalReply;
using tarvo::test::PortalRequest;
namespace fs = std::filesystem;

// Portal paths with the gateway segment. The development test at the end uses them without it.
constexpr const char* kSignin = "/api/v1/gateway/users/signin";
constexpr const char* kGateways = "/api/v1/gateway/gateways";
constexpr const char* kRegister = "/api/v1/gateway/gateways/register";

// Counts occurrences of needle, overlapping ones included, since each search resumes one character
// after the last hit.
std::size_t count(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    ++n;
  return n;
}

// A portal reply with the given status and body and a JSON content type. Other fields keep their
// defaults.
PortalReply json(int status, std::string body) {
  return PortalReply{
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

// One gateway serves the whole suite and is pointed at a fake portal through TARVO_PORTAL_URL. The
// portal is created first because its origin goes into the gateway's environment.
class PortalTest : public SharedGatewayTest {
 protected:
  static void SetUpTestSuite() {
    portal_ = std::make_unique<FakePortal>();
    startShared({.env = {{"TARVO_PORTAL_URL", portal_->origin()}}});
    // The session token is fetched once. If the gateway did not start it stays empty, and each
    // test's SetUp then fails its assertion.
    if (gw().running()) session_ = loginToken();
  }
  static void TearDownTestSuite() {
    // The gateway is torn down before the portal it talks to is destroyed.
    SharedGatewayTest::TearDownTestSuite();
    portal_.reset();
  }

  void SetUp() override {
    SharedGatewayTest::SetUp();
    ASSERT_FALSE(session_.empty());
    // Each test starts with no recorded portal requests, the sample amqp and OPC UA settings
    // restored, and a systemctl fake that always succeeds.
    portal_->reset();
    for (const char* name : {"amqpConfig.yaml", "opcuaConfig_1.yaml"})
      writeFile(fs::path(kSettingsDir) / name,
                readFile(sourceDir() / "sample/etc/tarvo-gateway" / name));
    gw().fake("sudo", "exec \"$@\"");
    gw().fake("systemctl", "exit 0");
  }

  static Response call(const std::string& method, const std::string& target,
                       const std::string& body = {}) {
    // Every local call carries the suite's session token as a bearer header.
    return http(method, target, {{"Authorization", "Bearer " + session_}}, body);
  }
  static std::string settings(const std::string& name) {
    return readFile(fs::path(kSettingsDir) / name);
  }
  static std::string sampleAmqp() {
    return readFile(sourceDir() / "sample/etc/tarvo-gateway/amqpConfig.yaml");
  }
  // Replaces only the first occurrence. A missing text fails the test and leaves the input
  // unchanged.
  static std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  }
  // Values are pasted in without escaping, so callers must pass text that is already valid inside
  // a JSON string.
  static std::string loginBody(const std::string& url, const std::string& user = "u",
                               const std::string& password = "pw") {
    return R"({"url":")" + url + R"(","username":")" + user + R"(","password":")" + password +
           R"("})";
  }
  // A registry call with a JSON body and the bearer token.
  static void expectCall(const PortalRequest& r, const std::string& method, const char* target,
                         const std::string& body, const std::string& bearer) {
    EXPECT_EQ(r.method, method);
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(r.body, body);
    EXPECT_EQ(r.header("Authorization"), "Bearer " + bearer);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
  // A sign-in that gives `token`, for the calls that sign in first.
  static void signinGives(const std::string& token) {
    portal_->on(kSignin, json(200, R"({"message":")" + token + R"("})"));
  }

  // Inline statics let the suite hooks and the static helpers share one portal and one token.
  static inline std::unique_ptr<FakePortal> portal_;
  static inline std::string session_;
};

TEST_F(PortalTest, SignInAtAGivenPortalHandsTheTokenToTheConnectors) {
  signinGives("portal-token");
  auto r = call("POST", "/api/v2/tarvo/login", loginBody(portal_->origin(), "u<", R"(p\"w)"));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":"portal-token"})");

  auto seen = portal_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, kSignin);
  EXPECT_EQ(seen[0].body, R"({"password":"p\"w","username":"u\u003c"})");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
  // The portal sign-in carries none of the local session's credentials.
  EXPECT_FALSE(seen[0].hasHeader("Authorization"));
  EXPECT_FALSE(seen[0].hasHeader("Cookie"));

  // On success the token is written into the OPC UA settings, along with the portal's host and
  // port without the scheme.
  const std::string opcua = settings("opcuaConfig_1.yaml");
  EXPECT_NE(opcua.find("api_key: portal-token\n"), std::string::npos) << opcua;
  EXPECT_NE(opcua.find("baseurl: 127.0.0.1:" + std::to_string(portal_->port()) + "\n"),
            std::string::npos)
      << opcua;
}

TEST_F(PortalTest, SignInFailures) {
  const std::string sampleOpcua = settings("opcuaConfig_1.yaml");
  // Each case holds the portal's reply, the local body, the expected status and answer, and
  // whether the portal is reached. Missing credentials, malformed JSON and non-HTTP schemes are
  // refused before any portal call.
  struct Case {
    PortalReply reply;
    std::string body;  // of the local request
    int status;
    std::string answer;
    bool reachesPortal;
  } cases[] = {
      {json(401, R"({"message":"wrong password"})"), loginBody(portal_->origin()), 502,
       R"({"error":"AxiosError 401: wrong password"})", true},
      {PortalReply{.status = 500, .body = "<html>down</html>"}, loginBody(portal_->origin()), 500,
       R"({"error":"portal signin 500: \u003chtml\u003edown\u003c/html\u003e"})", true},
      // The status follows the text: the marker in the portal's body makes it a 502.
      {PortalReply{.status = 503, .body = "AxiosError: upstream timed out"},
       loginBody(portal_->origin()), 502,
       R"({"error":"portal signin 503: AxiosError: upstream timed out"})", true},
      {json(200, "not json"), loginBody(portal_->origin()), 500,
       R"({"error":"unexpected response: not json"})", true},
      {json(200, R"({"message":"invalide credentials"})"), loginBody(portal_->origin()), 401,
       R"({"error":"invalid credentials"})", true},
      {json(200, "{}"), loginBody(portal_->origin(), ""), 401,
       R"({"error":"username and password required"})", false},
      {json(200, "{}"), loginBody(portal_->origin(), "u", ""), 401,
       R"({"error":"username and password required"})", false},
      {json(200, "{}"), "{\"url\":", 400, R"({"error":"invalid JSON: unexpected EOF"})", false},
      {json(200, "{}"), loginBody("file:///etc/passwd"), 500,
       R"({"error":"unsupported protocol scheme \"file\""})", false},
      {json(200, "{}"), loginBody("gopher://127.0.0.1:70"), 500,
       R"({"error":"unsupported protocol scheme \"gopher\""})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " -> " + c.answer);
    // Resetting per case makes the request count belong to this case alone.
    portal_->reset();
    portal_->on(kSignin, c.reply);
    auto r = call("POST", "/api/v2/tarvo/login", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(portal_->requests().size(), c.reachesPortal ? 1u : 0u);
    // No failing sign-in may touch the OPC UA settings.
    EXPECT_EQ(settings("opcuaConfig_1.yaml"), sampleOpcua);
  }
}

TEST_F(PortalTest, TheBaseURLIsReplacedOnlyBySuccessfulSignIns) {
  // A second portal. A sign-in there that fails with a non-JSON success or an error status must
  // leave the current portal in place.
  FakePortal other;
  // Where the next registry call goes: it signs in at the current portal first.
  auto registryCallGoesTo = [&](FakePortal& p) {
    portal_->reset();
    other.reset();
    (void)call("DELETE", "/api/v2/tarvo/gateways",
               R"({"gatewayUID":"x","username":"u","password":"p"})");
    // Only p's log is checked: it must hold exactly one request, and that request must be the
    // sign-in.
    return p.requests().size() == 1 && p.requests()[0].target == kSignin;
  };

  other.on(kSignin, json(200, "<not json>"));
  EXPECT_EQ(call("POST", "/api/v2/tarvo/login", loginBody(other.origin())).status, 500);
  other.on(kSignin, json(403, R"({"message":"no"})"));
  EXPECT_EQ(call("POST", "/api/v2/tarvo/login", loginBody(other.origin())).status, 502);
  EXPECT_TRUE(registryCallGoesTo(*portal_));

  // The portal's refusal with a success status still makes it the current one.
  other.on(kSignin, json(200, R"({"message":"invalide credentials"})"));
  EXPECT_EQ(call("POST", "/api/v2/tarvo/login", loginBody(other.origin())).status, 401);
  EXPECT_TRUE(registryCallGoesTo(other));

  // A successful sign-in at the suite portal switches back to it.
  signinGives("back");
  EXPECT_EQ(call("POST", "/api/v2/tarvo/login", loginBody(portal_->origin())).status, 200);
  EXPECT_TRUE(registryCallGoesTo(*portal_));
}

TEST_F(PortalTest, TheListStreamsAsThePortalSendsIt) {
  // A chunked reply that is held after its first chunk until release, so the test can see whether
  // the gateway forwards pieces as they arrive.
  portal_->on(kGateways, PortalReply{.framing = PortalReply::Framing::kChunked,
                                     .chunks = {R"([{"id":"first"})", R"(,{"id":"second"}])"},
                                     .holdAfterFirst = true});
  // A raw socket lets the test read the answer piece by piece before it is complete.
  RawSocket s;
  ASSERT_TRUE(s.connected());
  ASSERT_TRUE(
      s.send("GET /api/v2/tarvo/gateways?a=1&token=page-secret HTTP/1.1\r\nHost: x\r\n"
             "Authorization: Bearer " +
             session_ + "\r\nConnection: close\r\n\r\n"));
  // The first piece reaches the page while the portal still holds the rest back.
  std::string got;
  // Up to 100 reads of 200 ms each, stopping once the first item has arrived.
  for (int i = 0; i < 100 && got.find(R"({"id":"first"})") == std::string::npos; ++i)
    got += s.readSome(200ms);
  ASSERT_NE(got.find(R"({"id":"first"})"), std::string::npos) << got;
  EXPECT_EQ(got.find("second"), std::string::npos);
  // Only now does the portal send the second chunk.
  portal_->release();
  got += s.readAll(3s);
  Response r = parseResponse(got);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.body, R"([{"id":"first"},{"id":"second"}])");

  auto seen = portal_->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, kGateways);
  // The token query parameter becomes the bearer sent to the portal. The GET carries neither a
  // body nor a content type.
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer page-secret");
  EXPECT_FALSE(seen[0].hasHeader("Content-Type"));
  EXPECT_EQ(seen[0].body, "");

  // The page's portal token never reaches the request log.
  ASSERT_TRUE(gw().waitStdout(R"("/api/v2/tarvo/gateways?a=1&token=*")"));
  // The wait first makes sure the log line was written, so this absence check does not race the
  // log.
  EXPECT_EQ(gw().stdoutText().find("page-secret"), std::string::npos);
}

TEST_F(PortalTest, TheListRelaysWhateverThePortalAnswers) {
  // A portal error status is relayed as 200, with the portal's body unchanged and a JSON content
  // type.
  portal_->on(kGateways, json(401, R"({"message":"token expired"})"));
  // The system path variant reaches the same list.
  auto r = call("GET", "/api/v2/system/tarvo/gateways?token=t");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, R"({"message":"token expired"})");

  // An empty portal body comes back as an empty JSON-typed answer.
  portal_->on(kGateways, json(200, ""));
  r = call("GET", "/api/v2/tarvo/gateways?token=t");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "");

  portal_->reset();
  // A missing token, an empty token and a misspelled parameter all answer 401 without contacting
  // the portal.
  for (const char* target : {"/api/v2/tarvo/gateways", "/api/v2/tarvo/gateways?token=",
                             "/api/v2/system/tarvo/gateways?tokens=t"}) {
    r = call("GET", target);
    EXPECT_EQ(r.status, 401) << target;
    EXPECT_EQ(r.body, R"({"error":"token required"})");
  }
  EXPECT_TRUE(portal_->requests().empty());
}

TEST_F(PortalTest, AListCutOffByThePortalReachesThePageCutOff) {
  // The portal closes before its body is complete.
  portal_->on(kGateways,
              PortalReply{.body = R"([{"id":)", .framing = PortalReply::Framing::kCutShort});
  const std::string raw = rawExchange(
      "GET /api/v2/tarvo/gateways?token=t HTTP/1.1\r\nHost: x\r\n"
      "Authorization: Bearer " +
      session_ + "\r\n\r\n");
  // The 200 status line goes out before the cut, so the page sees the failure only as a missing
  // last chunk.
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 200 "));
  EXPECT_NE(raw.find(R"([{"id":)"), std::string::npos) << raw;
  // No last chunk: the page cannot take the part for the whole.
  EXPECT_FALSE(raw.ends_with("0\r\n\r\n")) << raw;
  // The gateway logs the transfer error on stdout.
  EXPECT_TRUE(gw().waitStdout("Error #01: transfer closed with 100 bytes remaining to read"));
}

TEST_F(PortalTest, CreateAGateway) {
  // The portal token is checked before the body, which is not even read.
  auto r = call("POST", "/api/v2/tarvo/gateways", "{broken");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.body, R"({"error":"token required"})");
  r = call("POST", "/api/v2/tarvo/gateways?token=t", "{broken");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid JSON body"})");
  EXPECT_TRUE(portal_->requests().empty());

  portal_->on(kGateways, json(201, R"({"id":"new"})"));
  // t%2B1 decodes to t+1. Of the body only Description and customerid go on, renamed to
  // description and customerId, and extra is dropped.
  r = call("POST", "/api/v2/system/tarvo/gateways?token=t%2B1",
           R"({"Description":"line 3","customerid":"c-7","extra":1})");
  EXPECT_EQ(r.status, 200);
  // The portal's 201 and its body are replaced by a fixed ok message.
  EXPECT_EQ(r.body, R"({"message":"ok"})");
  auto seen = portal_->requests();
  ASSERT_EQ(seen.size(), 1u);
  expectCall(seen[0], "POST", kGateways, R"({"customerId":"c-7","description":"line 3"})", "t+1");

  // A non-success answer becomes 502 with the status text and the portal's raw body.
  portal_->on(kGateways, PortalReply{.status = 422, .body = "customer unknown"});
  r = call("POST", "/api/v2/tarvo/gateways?token=t", "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"remote 422 Unprocessable Entity: customer unknown"})");
}

TEST_F(PortalTest, RegisterStoresTheIdentityAndRelaysThePortalsAnswer) {
  const std::string linked = R"({"message":{"uuid":"gw-42","vhost":"vh-9"},"note":"<ok>"})";
  // The PATCH route and the system register route behave the same. SetUp is rerun so each pass
  // starts from the sample settings and an empty request log.
  for (const auto& [method, target] :
       {std::pair<std::string, std::string>{"PATCH", "/api/v2/tarvo/gateways"},
        {"POST", "/api/v2/system/tarvo/gateways/register"}}) {
    SCOPED_TRACE(method + " " + target);
    SetUp();
    signinGives("signed-in");
    portal_->on(kRegister, json(200, linked));
    auto r = call(method, target,
                  R"({"id":"rec-1","gatewayUID":"uid-1","username":"u","password":"p"})");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.body, linked);

    auto seen = portal_->requests();
    // Registration first signs in with the body's username and password. It then PUTs id as
    // gatewayId and gatewayUID, with the new token.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].target, kSignin);
    EXPECT_EQ(seen[0].body, R"({"password":"p","username":"u"})");
    expectCall(seen[1], "PUT", kRegister, R"({"gatewayId":"rec-1","gatewayUID":"uid-1"})",
               "signed-in");

    // Only gatewayuid and amqp_vhost change, taking uuid and vhost from the answer, and the rest
    // of the file stays byte for byte.
    EXPECT_EQ(settings("amqpConfig.yaml"),
              replaced(replaced(sampleAmqp(), "gatewayuid: NOT_INITIALIZED", "gatewayuid: gw-42"),
                       "amqp_vhost: NOT_INITIALIZED", "amqp_vhost: vh-9"));
    // The uuid route reads back the stored gatewayuid.
    r = call("GET", "/api/v2/system/uuid");
    EXPECT_EQ(r.body, R"({"message":"gw-42"})");
  }
}

TEST_F(PortalTest, RegisterFailures) {
  // The cases cover an answer that is not a registration object (500), a refusal with a message
  // (502, message only) and one without (502, status text). They also cover sign-in failures
  // prefixed with portal login and a malformed local body (400).
  struct Case {
    PortalReply signin;
    PortalReply link;
    std::string body;
    int status;
    std::string answer;
  } cases[] = {
      {json(200, R"({"message":"t"})"), json(200, R"({"message":"just text"})"), R"({"id":"r"})",
       500,
       R"({"error":"cannot unmarshal string into field GatewayData.message of type Registration"})"},
      {json(200, R"({"message":"t"})"), json(409, R"({"message":"already linked"})"),
       R"({"id":"r"})", 502, R"({"error":"already linked"})"},
      {json(200, R"({"message":"t"})"), PortalReply{.status = 404}, R"({"id":"r"})", 502,
       R"({"error":"remote 404 Not Found: "})"},
      {json(401, R"({"message":"bad password"})"), json(200, "{}"), R"({"id":"r"})", 502,
       R"({"error":"portal login: portal signin 401: bad password"})"},
      {PortalReply{.status = 200}, json(200, "{}"), R"({"id":"r"})", 502,
       R"({"error":"portal login: EOF"})"},
      {json(200, R"({"message":"t"})"), json(200, "{}"), "[1,", 400,
       R"({"error":"invalid JSON payload"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    portal_->reset();
    portal_->on(kSignin, c.signin);
    portal_->on(kRegister, c.link);
    auto r = call("PATCH", "/api/v2/tarvo/gateways", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // No failed registration may touch the amqp settings.
    EXPECT_EQ(settings("amqpConfig.yaml"), sampleAmqp());
  }

  // Without the settings file the registration still answers the portal's
  // answer, and one log line names the file and the error.
  fs::remove(fs::path(kSettingsDir) / "amqpConfig.yaml");
  const std::string unstored =
      R"( gateway registration not stored in /etc/tarvo-gateway/amqpConfig.yaml: Config File )"
      R"("amqpConfig" Not Found in "[/etc/tarvo-gateway]")";
  // The shared gateway may already have logged the same line, so only the increase is checked.
  const std::size_t logged = count(gw().stderrText(), unstored);
  signinGives("t");
  portal_->on(kRegister, json(200, R"({"message":{"uuid":"gw-1","vhost":"v"}})"));
  auto lost = call("PATCH", "/api/v2/tarvo/gateways", "{}");
  EXPECT_EQ(lost.status, 200);
  EXPECT_EQ(lost.body, R"({"message":{"uuid":"gw-1","vhost":"v"}})");
  // Waiting for the line before counting keeps the count from racing the log.
  EXPECT_TRUE(gw().waitStderr(unstored)) << gw().stderrText();
  EXPECT_EQ(count(gw().stderrText(), unstored), logged + 1);
  // The registration does not recreate the missing file.
  EXPECT_FALSE(fs::exists(fs::path(kSettingsDir) / "amqpConfig.yaml"));
  // SetUp restores the sample settings for the last part.
  SetUp();

  // An empty object writes both values empty, and the answer still goes back.
  signinGives("t");
  portal_->on(kRegister, json(200, "{}"));
  auto r = call("PATCH", "/api/v2/tarvo/gateways", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  EXPECT_EQ(settings("amqpConfig.yaml"),
            replaced(replaced(sampleAmqp(), "gatewayuid: NOT_INITIALIZED", "gatewayuid: \"\""),
                     "amqp_vhost: NOT_INITIALIZED", "amqp_vhost: \"\""));
}

TEST_F(PortalTest, DeregisterMarksTheGatewayUnregistered) {
  // A registered identity is planted first.
  writeFile(fs::path(kSettingsDir) / "amqpConfig.yaml",
            replaced(sampleAmqp(), "gatewayuid: NOT_INITIALIZED", "gatewayuid: gw-42"));
  EXPECT_EQ(call("GET", "/api/v2/system/uuid").body, R"({"message":"gw-42"})");

  signinGives("signed-in");
  portal_->on(kRegister, PortalReply{.status = 200});
  auto r = call("DELETE", "/api/v2/tarvo/gateways",
                R"({"gatewayUID":"gw-42","username":"u","password":"p"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"deregistered"})");
  auto seen = portal_->requests();
  ASSERT_EQ(seen.size(), 2u);
  // Deregistration signs in, then sends DELETE with only the gatewayUID. Success puts
  // NOT_INITIALIZED back, which restores the sample file.
  expectCall(seen[1], "DELETE", kRegister, R"({"gatewayUID":"gw-42"})", "signed-in");
  EXPECT_EQ(settings("amqpConfig.yaml"), sampleAmqp());
  EXPECT_EQ(call("GET", "/api/v2/system/uuid").body, R"({"message":"NOT_INITIALIZED"})");

  // Refused: nothing changes.
  writeFile(fs::path(kSettingsDir) / "amqpConfig.yaml",
            replaced(sampleAmqp(), "gatewayuid: NOT_INITIALIZED", "gatewayuid: gw-42"));
  portal_->on(kRegister, json(403, R"({"message":"not yours"})"));
  // The empty object passes JSON parsing. The portal's 403 message becomes the 502 error, and the
  // stored uuid stays.
  r = call("DELETE", "/api/v2/tarvo/gateways", "{}");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"not yours"})");
  EXPECT_EQ(call("GET", "/api/v2/system/uuid").body, R"({"message":"gw-42"})");

  // Without settings the deregistration still succeeds, and creates none; a
  // log line names the file and the error.
  fs::remove(fs::path(kSettingsDir) / "amqpConfig.yaml");
  // A 204 counts as success.
  portal_->on(kRegister, PortalReply{.status = 204});
  r = call("DELETE", "/api/v2/tarvo/gateways", "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(fs::exists(fs::path(kSettingsDir) / "amqpConfig.yaml"));
  EXPECT_TRUE(gw().waitStderr(
      R"( gateway deregistration not stored in /etc/tarvo-gateway/amqpConfig.yaml: Config File )"
      R"("amqpConfig" Not Found in "[/etc/tarvo-gateway]")"))
      << gw().stderrText();
  // With no settings file the uuid route answers 500 and names the file.
  r = call("GET", "/api/v2/system/uuid");
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("amqpConfig"), std::string::npos) << r.body;

  // A body that is not JSON is refused with 400.
  r = call("DELETE", "/api/v2/tarvo/gateways", "nonsense");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"invalid JSON payload"})");
}

// The portal's address and the development layout can come from .env.
TEST_F(GatewayTest, DevelopmentPortalPathsHaveNoGatewayPrefix) {
  // The test owns both portal and gateway, since the .env changes the paths for the whole gateway.
  FakePortal portal;
  // Routes are registered without the gateway segment. A 409 reaching the register route proves
  // both calls used the development paths.
  portal.on("/api/v1/users/signin", json(200, R"({"message":"t"})"));
  portal.on("/api/v1/gateways/register", json(409, R"({"message":"seen without prefix"})"));
  ASSERT_TRUE(gw.start({.dotenv = "DEVELOPMENT=True\nTARVO_PORTAL_URL=" + portal.origin() + "\n"}))
      << gw.stderrText();
  auto r = http("PATCH", "/api/v2/tarvo/gateways", {{"Authorization", "Bearer " + loginToken()}},
                R"({"id":"r"})");
  // A 502 carrying this message can only come from the unprefixed register route.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, R"({"error":"seen without prefix"})");
}

}  // namespace
