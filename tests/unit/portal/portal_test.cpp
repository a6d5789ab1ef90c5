// The portal link's working layer: URL joining, what the portal's answers
// mean, and the client's rules against a stand-in portal on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "common/command.hpp"
#include "common/http.hpp"
#include "common/json_bind.hpp"
#include "config/portal.hpp"
#include "fake_portal.hpp"
#include "handler/reply.hpp"
#include "handler/trv_gateway.hpp"
#include "helper/portal_client.hpp"
#include "helper/trv_gateway.hpp"
#include "matchers.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace tarvo::helper {
namespace {

using namespace std::chrono_literals;
using test::FakePortal;
using test::PortalReply;
using test::PortalRequest;

// DEVELOPMENT for the length of a test.
class Development {
 public:
  // A null value unsets the variable; any other value, an empty string included, overwrites it.
  explicit Development(const char* value) {
    if (value != nullptr)
      ::setenv("DEVELOPMENT", value, 1);
    else
      ::unsetenv("DEVELOPMENT");
  }
  // The variable is always unset on exit, so a value set before the test is not restored.
  ~Development() { ::unsetenv("DEVELOPMENT"); }
};

// portalURL reads DEVELOPMENT again on each call: only true, in any case, drops the /gateway
// segment, while yes, an empty value, a leading blank or no variable keep it; the base and path
// are joined exactly as given.
TEST(PortalURL, JoinsAsPlainTextWithThePrefixReadOnEveryCall) {
  struct Case {
    const char* development;  // nullptr: unset
    const char* base;
    const char* url;
  } cases[] = {
      {nullptr, "https://p.example", "https://p.example/api/v1/gateway/users/signin"},
      {"yes", "https://p.example", "https://p.example/api/v1/gateway/users/signin"},
      {"", "https://p.example", "https://p.example/api/v1/gateway/users/signin"},
      {"true", "https://p.example", "https://p.example/api/v1/users/signin"},
      {"TRUE", "https://p.example", "https://p.example/api/v1/users/signin"},
      {"True", "http://p:8080", "http://p:8080/api/v1/users/signin"},
      {" true", "https://p.example", "https://p.example/api/v1/gateway/users/signin"},
      // Nothing is normalised: a trailing slash gives two before "api".
      {nullptr, "https://p.example/", "https://p.example//api/v1/gateway/users/signin"},
      {"true", "", "/api/v1/users/signin"},
  };
  for (const Case& c : cases) {
    // Scoped to one iteration, so each case starts from its own setting and leaves the variable
    // unset.
    Development dev(c.development);
    EXPECT_EQ(portalURL(c.base, "/users/signin"), c.url)
        << (c.development ? c.development : "(unset)") << " " << c.base;
  }
}

TEST(PortalURL, BaseStartsFromTheSettingAndIsReplacedWhole) {
  // The start value was taken from the environment on first use: the default here.
  EXPECT_EQ(TarvoBaseURL(), std::string(kDefaultPortalURL));
  setTarvoBaseURL("http://other:1");
  EXPECT_EQ(TarvoBaseURL(), "http://other:1");
  // Restoring the default keeps later tests that read the base on the expected value.
  setTarvoBaseURL(std::string(kDefaultPortalURL));
}

// Two writers swap the base 2000 times each while two readers read it; a value that is neither
// base nor the default would mean a reader saw a half-written string.
TEST(PortalURL, ReadersSeeOneWholeBaseWhileSignInsReplaceIt) {
  const std::vector<std::string> bases = {"http://a.example:1", "https://portal-b.example/x"};
  std::atomic<bool> torn = false;
  std::vector<std::thread> threads;
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&, w] {
      for (int i = 0; i < 2000; ++i)
        setTarvoBaseURL(bases[(i + w) % 2]);
    });
  for (int r = 0; r < 2; ++r)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        const std::string seen = TarvoBaseURL();
        // The default is also accepted because a reader can run before the first write.
        if (seen != bases[0] && seen != bases[1] && seen != kDefaultPortalURL) torn = true;
      }
    });
  for (auto& t : threads)
    t.join();
  EXPECT_FALSE(torn);
  setTarvoBaseURL(std::string(kDefaultPortalURL));
}

TEST(PortalAnswers, SigninBodyHasPasswordFirst) {
  EXPECT_EQ(signinBody("u<", "p\"w"), R"({"password":"p\"w","username":"u\u003c"})");
}

// Builds an Answer whose status line defaults to the status plus Reason, for example 401 Reason,
// which registryError quotes after remote.
portal::Answer answer(long status, std::string body, std::string line = "") {
  portal::Answer a;
  a.status = status;
  a.statusLine = line.empty() ? std::to_string(status) + " Reason" : line;
  a.body = std::move(body);
  return a;
}

// signinToken takes the first JSON value and ignores trailing text; givenPortalToken needs the
// whole body to be the message, wrapping anything else as unexpected response or portal signin
// <status>; registryError is checked only at 400 and above.
TEST(PortalAnswers, Classification) {
  struct Case {
    long status;
    const char* body;
    const char* signin;    // portalSignin: token or error
    const char* given;     // sign-in at a given portal: token or error
    const char* registry;  // link/deregister error for 400 and above
  } cases[] = {
      {200, R"({"message":"tok"})", "tok", "tok", nullptr},
      {200, R"({"other":1})", "", "", nullptr},
      {200, R"({"message":"tok"} trailing)", "tok",
       "unexpected response: {\"message\":\"tok\"} trailing", nullptr},
      {200, "<html>", "invalid character '<' looking for beginning of value",
       "unexpected response: <html>", nullptr},
      {200, "", "EOF", "unexpected response: ", nullptr},
      {200, R"({"message":5})",
       "cannot unmarshal number into field PortalMessage.message of type string",
       "unexpected response: {\"message\":5}", nullptr},
      {401, R"({"message":"bad password"})", "portal signin 401: bad password",
       "AxiosError 401: bad password", "bad password"},
      {401, R"({"message":""})", "portal signin 401: ", "portal signin 401: {\"message\":\"\"}",
       "remote 401 Reason: {\"message\":\"\"}"},
      {500, "<html>oops</html>", "invalid character '<' looking for beginning of value",
       "portal signin 500: <html>oops</html>", "remote 500 Reason: <html>oops</html>"},
      {404, "", "EOF", "portal signin 404: ", "remote 404 Reason: "},
      {409, R"({"message":"taken","code":7})", "portal signin 409: taken", "AxiosError 409: taken",
       "taken"},
      {409, R"(["message"])", "cannot unmarshal array into value of type PortalMessage",
       "portal signin 409: [\"message\"]", "remote 409 Reason: [\"message\"]"},
  };
  for (const Case& c : cases) {
    // Labels every failing expectation with the row's status and body.
    SCOPED_TRACE(std::to_string(c.status) + " " + c.body);
    const portal::Answer a = answer(c.status, c.body);
    auto signin = signinToken(a);
    EXPECT_EQ(signin ? *signin : signin.error().message(), c.signin);
    auto given = givenPortalToken(a);
    EXPECT_EQ(given ? *given : given.error().message(), c.given);
    // Rows below 400 carry nullptr here and are skipped.
    if (c.registry != nullptr) {
      EXPECT_EQ(registryError(a).message(), c.registry);
    }
  }
}

// A failed sign-in at a given portal or a failed gateway list is a bad gateway
// (502) exactly when its text holds "AxiosError", wherever the word came from.
TEST(PortalAnswers, FailuresAre502WhenTheirTextHoldsTheMarker) {
  struct Case {
    const char* text;
    int status;
  } cases[] = {
      {"AxiosError 401: bad password", 502},
      {"portal signin 502: page of the proxy: AxiosError upstream", 502},
      {"unexpected response: AxiosError", 502},
      {"portal signin 500: oops", 500},
      {"axioserror 401: the marker as written only", 500},
      {"transfer closed with 100 bytes remaining to read", 500},
  };
  // The marker test is case-sensitive, so the lower-case row stays 500; the text goes into the
  // error JSON as is, and none of these texts holds a character that needs escaping.
  for (const Case& c : cases) {
    http::Response res;
    handler::replyPortalFailure(res, Error(c.text));
    EXPECT_EQ(res.status, c.status) << c.text;
    EXPECT_EQ(res.body, std::string(R"({"error":")") + c.text + R"("})");
  }
}

// The list's failures follow the same rule: a request that cannot even be
// built is a bad gateway when its text holds the marker.
TEST(PortalAnswers, AFailedListFollowsTheMarkerToo) {
  // The AxiosError base is not a usable url, so LoadGateways fails before sending anything; the
  // failure text holds the base, and the marker in it decides between 502 and 500.
  for (const auto& [base, status] :
       {std::pair<std::string, int>{"AxiosError", 502}, {"nowhere", 500}}) {
    setTarvoBaseURL(base);
    http::Request req;
    req.query = "token=t";
    req.hasQuery = true;
    http::Response res;
    handler::LoadGateways(req, res);
    EXPECT_EQ(res.status, status) << res.body;
    EXPECT_NE(res.body.find(base), std::string::npos) << res.body;
  }
  // Restoring the default keeps later tests on the expected base.
  setTarvoBaseURL(std::string(kDefaultPortalURL));
}

// A readError on an answer: signinToken keeps a token whose JSON value arrived whole,
// givenPortalToken fails with the read error, and a body cut in mid-value makes signinToken fail
// with the read error too.
TEST(PortalAnswers, ReadFailures) {
  portal::Answer cut = answer(200, R"({"message":"tok"})");
  cut.readError = Error("transfer closed with 100 bytes remaining to read");
  // The first JSON value came whole: the sign-in stands.
  EXPECT_EQ(signinToken(cut).value_or("failed"), "tok");
  // At a given portal the whole body counts.
  EXPECT_THAT(givenPortalToken(cut),
              test::FailsWith("transfer closed with 100 bytes remaining to read"));
  cut.body = R"({"mess)";
  EXPECT_THAT(signinToken(cut),
              test::FailsWith("transfer closed with 100 bytes remaining to read"));
}

// ---- The client against a portal on loopback ----

class PortalClient : public ::testing::Test {
 protected:
  // Sends a GET to the loopback portal; read chooses whether the body is read always or only for
  // failures.
  Result<portal::Answer> get(const std::string& path, portal::Read read = portal::Read::kAll) {
    return portal::send({.method = "GET", .url = portal_.origin() + path}, read);
  }
  // Each test gets its own loopback portal, which lives as long as the fixture.
  FakePortal portal_;
};

// /hop/10 takes 10 redirects and 11 requests to arrive; /hop/11 would need one more, so the client
// stops after 10 redirects with 11 requests made and never sends a twelfth.
TEST_F(PortalClient, FollowsTenRedirectsAndStopsAtTheEleventh) {
  // /hop/N redirects to /hop/N-1 until /hop/0, which answers.
  portal_.otherwise([](const PortalRequest& r) {
    // Reads N from the path after /hop/.
    const int n = std::stoi(r.target.substr(std::string("/hop/").size()));
    if (n == 0) return PortalReply{.body = "arrived"};
    return PortalReply{.status = 302, .headers = {{"Location", "/hop/" + std::to_string(n - 1)}}};
  });
  auto ten = get("/hop/10");
  ASSERT_THAT(ten, test::IsOk());
  EXPECT_EQ(ten->status, 200);
  EXPECT_EQ(ten->body, "arrived");
  EXPECT_EQ(portal_.requests().size(), 11u);

  // Resetting makes the request count below cover only the second chain.
  portal_.reset();
  portal_.otherwise([](const PortalRequest& r) {
    const int n = std::stoi(r.target.substr(std::string("/hop/").size()));
    // Every hop redirects, so only the limit ends the chain.
    return PortalReply{.status = 301, .headers = {{"Location", "/hop/" + std::to_string(n - 1)}}};
  });
  EXPECT_THAT(get("/hop/11"), test::FailsWith("stopped after 10 redirects"));
  EXPECT_EQ(portal_.requests().size(), 11u);
}

// Only http and https urls are sent; other schemes, an empty url and urls without a scheme all
// fail, and a redirect to a file url is not followed.
TEST_F(PortalClient, SendsOnlyHttpAndHttpsAndRedirectsNowhereElse) {
  for (const char* url : {"file:///etc/passwd", "gopher://127.0.0.1/", "ftp://127.0.0.1/x",
                          "dict://127.0.0.1:1/", "", "127.0.0.1/x", "/api/v1/x"}) {
    auto sent = portal::send({.method = "POST", .url = url, .json = "{}"});
    EXPECT_FALSE(sent.has_value()) << url;
  }
  // The message names the refused scheme in quotes.
  EXPECT_THAT(portal::send({.method = "GET", .url = "file:///etc/passwd"}),
              test::FailsWith("unsupported protocol scheme \"file\""));

  // The redirect to a file url fails, and the portal saw only the first request.
  portal_.on("/away", PortalReply{.status = 302, .headers = {{"Location", "file:///etc/passwd"}}});
  auto away = get("/away");
  EXPECT_FALSE(away.has_value());
  EXPECT_EQ(portal_.requests().size(), 1u);
}

TEST_F(PortalClient, StatusLineBodiesAndHeaders) {
  // The reason phrase is two words, and the status line keeps it whole after the code.
  portal_.on("/x", PortalReply{.status = 422, .reason = "Nope Nope", .body = "why"});
  // The portal records the request as received: method, target with its query, body, a Bearer
  // token, a JSON content type, and no Cookie or Expect header.
  auto a = portal::send(
      {.method = "PUT", .url = portal_.origin() + "/x?q=1", .token = "tok", .json = R"({"a":1})"});
  ASSERT_THAT(a, test::IsOk());
  EXPECT_EQ(a->status, 422);
  EXPECT_EQ(a->statusLine, "422 Nope Nope");
  EXPECT_EQ(a->body, "why");
  const PortalRequest r = portal_.requests().at(0);
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/x?q=1");
  EXPECT_EQ(r.body, R"({"a":1})");
  EXPECT_EQ(r.header("Authorization"), "Bearer tok");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_FALSE(r.hasHeader("Cookie"));
  EXPECT_FALSE(r.hasHeader("Expect"));

  // A token that would start a header of its own is not sent.
  EXPECT_THAT(portal::send({.method = "GET", .url = portal_.origin() + "/x", .token = "a\r\nX: y"}),
              test::FailsWith("invalid header value for \"Authorization\""));
  // The count is still 1: the bad token is refused before anything goes out.
  EXPECT_EQ(portal_.requests().size(), 1u);
}

TEST_F(PortalClient, CompressedAnswersArriveDecoded) {
  // The length is given explicitly because the bytes include NULs, which would end a C string
  // early.
  const std::string zipped(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xab\x56\xca\x4d\x2d\x2e\x4e\x4c\x4f\x55\xb2\x52"
      "\xaa\xca\x2c\x28\x48\x4d\x51\xaa\x05\x00\xa0\x41\x1a\x16\x14\x00\x00\x00",
      40);
  portal_.on("/z", PortalReply{.headers = {{"Content-Encoding", "gzip"}}, .body = zipped});
  auto a = get("/z");
  ASSERT_THAT(a, test::IsOk());
  // The body compared is the decoded text, and the request advertised gzip in Accept-Encoding.
  EXPECT_EQ(a->body, R"({"message":"zipped"})");
  EXPECT_NE(portal_.requests().at(0).header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(PortalClient, BodiesCutOffOrTooLargeAreReadFailures) {
  // A body cut short still yields the answer with the part that arrived, plus a readError.
  portal_.on("/cut", PortalReply{.body = "part", .framing = PortalReply::Framing::kCutShort});
  auto cut = get("/cut");
  ASSERT_THAT(cut, test::IsOk());
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, "part");
  ASSERT_TRUE(cut->readError.has_value());

  // One byte over kAnswerLimit: the body is truncated to the limit and a readError names 1048576
  // bytes.
  portal_.on("/huge", PortalReply{.body = std::string(portal::kAnswerLimit + 1, 'x')});
  auto huge = get("/huge");
  ASSERT_THAT(huge, test::IsOk());
  EXPECT_EQ(huge->body.size(), portal::kAnswerLimit);
  ASSERT_TRUE(huge->readError.has_value());
  EXPECT_EQ(huge->readError->message(), "answer body larger than 1048576 bytes");

  // A success whose body is not wanted is not read.
  auto skipped = get("/huge", portal::Read::kFailuresOnly);
  // With kFailuresOnly a 200 returns an empty body, and no size error is raised.
  ASSERT_THAT(skipped, test::IsOk());
  EXPECT_EQ(skipped->status, 200);
  EXPECT_FALSE(skipped->readError.has_value());
  EXPECT_EQ(skipped->body, "");
}

// The portal takes the request and closes with no status line; send fails with a non-empty message
// instead of returning an empty answer.
TEST_F(PortalClient, NoAnswerHeadIsASendFailure) {
  const std::string origin = portal_.origin();
  portal_.on("/silent", PortalReply{.framing = PortalReply::Framing::kSilent});
  // send blocks until the connection closes, so release runs on another thread; waitForRequests
  // makes sure the request has arrived before release.
  std::thread later([&] {
    ASSERT_TRUE(portal_.waitForRequests(1));
    portal_.release();  // the connection closes without a word
  });
  auto a = portal::send({.method = "GET", .url = origin + "/silent"});
  // Joined before the assertions so that the thread's assertion has finished.
  later.join();
  ASSERT_FALSE(a.has_value());
  EXPECT_FALSE(a.error().message().empty());
}

// ---- TLS ----

// A port on loopback that nothing listens on just now.
std::uint16_t unusedPort() {
  // Binds port 0 so the kernel picks a free loopback port, reads it back and closes the socket;
  // the port stays free only until something else takes it.
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  EXPECT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len), 0);
  ::close(s);
  return ntohs(a.sin_port);
}

// True when a TCP connect to the loopback port succeeds; each probe uses up one of the server's
// accepted connections.
bool accepts(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

// A portal whose certificate no trusted authority signed (what a machine in the
// middle would present, for the right name) is refused before anything is sent.
TEST(PortalTls, UntrustedCertificatesAreRefused) {
  test::TempDir dir("tls");
  const std::string key = dir / "key.pem";
  const std::string cert = dir / "cert.pem";
  const cmd::Options quick{.capture = cmd::Capture::kCombined, .timeout = 30s};
  ASSERT_THAT(cmd::run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                        "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                        "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                       quick),
              test::IsOk());
  const std::uint16_t port = unusedPort();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  // Two connections: the readiness probe's and the client's.
  std::thread server([&] {
    (void)cmd::run({"openssl", "s_server", "-accept", where, "-cert", cert, "-key", key, "-naccept",
                    "2", "-www", "-quiet"},
                   {.capture = cmd::Capture::kNone, .timeout = 30s});
  });
  // Polls for up to 20 seconds; the successful probe is the first of the server's two connections.
  ASSERT_TRUE(test::waitFor([&] { return accepts(port); }, 20s)) << "no TLS server";
  // The handshake is refused with a message mentioning certificate; the server exits after this
  // second connection, so the join returns.
  auto a = portal::send({.method = "GET", .url = "https://" + where + "/"});
  server.join();
  ASSERT_FALSE(a.has_value());
  EXPECT_NE(a.error().message().find("certificate"), std::string::npos) << a.error().message();
}

// ---- Query strings and the log ----

TEST(QueryStrings, ValuesAndMasks) {
  http::Request req;
  // queryValue percent-decodes names and values and turns + into a space; the encoded name tok%65n
  // matches token and comes first, so the later token=second is not used.
  req.query = "a=1&tok%65n=x%2By+z&token=second";
  EXPECT_EQ(req.queryValue("token"), "x+y z");
  EXPECT_EQ(req.queryValue("a"), "1");
  EXPECT_EQ(req.queryValue("b"), std::nullopt);
  // %zz is not valid percent-encoding, so that item is skipped and the next token is used.
  req.query = "token=%zz&token=ok";
  EXPECT_EQ(req.queryValue("token"), "ok");  // a malformed item counts as absent
  // A name with no = yields an empty value, not nullopt.
  req.query = "token";
  EXPECT_EQ(req.queryValue("token"), "");

  // maskQueryValue replaces every value of the named parameter with the mask, encoded names
  // included; names that only contain token, empty values, bare names and empty items stay as they
  // were, and everything after the first = counts as one value.
  struct Case {
    const char* query;
    const char* masked;
  } cases[] = {
      {"token=abc.def", "token=*"},
      {"a=1&token=abc&b=2", "a=1&token=*&b=2"},
      {"token=a&token=b", "token=*&token=*"},
      {"tok%65n=secret", "tok%65n=*"},
      {"tokens=keep&xtoken=keep", "tokens=keep&xtoken=keep"},
      {"token=", "token="},
      {"token", "token"},
      {"&&token=s&", "&&token=*&"},
      {"token=a=b", "token=*"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(http::maskQueryValue(c.query, "token", "*"), c.masked) << c.query;
}

TEST(JsonWhole, NothingButBlanksAfterTheValue) {
  // bindWhole allows only whitespace after the JSON value, while bind stops after the first value
  // and ignores the rest.
  EXPECT_THAT(json::bindWhole<config::PortalMessage>(" {\"message\":\"m\"} \n"), test::IsOk());
  EXPECT_THAT(json::bindWhole<config::PortalMessage>(R"({"message":"m"}x)"),
              test::FailsWith("invalid character 'x' after top-level value"));
  EXPECT_THAT(json::bindWhole<config::PortalMessage>(R"({} {})"),
              test::FailsWith("invalid character '{' after top-level value"));
  EXPECT_THAT(json::bind<config::PortalMessage>(R"({} {})"), test::IsOk());
}

}  // namespace
}  // namespace tarvo::helper
