// Requests from pages of other origins: which Origin names the gateway's own
// origin, however the page reached it, and which requests are refused.
#include <gtest/gtest.h>

#include "helper/session.hpp"
#include "router/origin.hpp"

namespace tarvo::router {
namespace {

TEST(Origin, TheGatewaysOwnOriginIsTheOneTheRequestWasSentTo) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  } cases[] = {
      // By address, by name, through another port.
      {"http://192.168.1.10", "192.168.1.10", true},
      {"http://gateway.local", "gateway.local", true},
      {"http://Gateway.Local", "gateway.local", true},
      {"http://gw:8080", "gw:8080", true},
      {"http://[fe80::1]", "[fe80::1]", true},
      {"http://[fe80::1]:8080", "[fe80::1]:8080", true},
      // The scheme's own port, written out or not; TLS from a proxy in front.
      {"http://gw", "gw:80", true},
      {"http://gw:80", "gw", true},
      {"https://gw", "gw", true},
      {"https://gw:443", "gw", true},
      // Another origin.
      {"http://evil.example", "192.168.1.10", false},
      {"http://192.168.1.10.evil.example", "192.168.1.10", false},
      {"http://gw:8080", "gw", false},
      {"http://gw", "gw:8080", false},
      {"https://gw", "gw:80", false},
      {"http://[fe80::1]", "[fe80::2]", false},
      {"null", "gw", false},
      {"file://", "gw", false},
      {"ftp://gw", "gw", false},
      {"http://gw/", "gw", false},
      {"http://user@gw", "gw", false},
      {"http://gw:", "gw", false},
      {"http://gw:99999", "gw", false},
      {"http://", "", false},
      {"http://gw", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.origin) + " to " + c.host);
    EXPECT_EQ(sameOrigin(c.origin, c.host), c.same);
  }
}

TEST(Origin, OnlyStateChangesFromAnotherOriginAreRefused) {
  struct Case {
    const char* method;
    std::optional<std::string> origin;
    std::optional<std::string> host;
    bool passes;
    std::optional<std::string> forwarded = std::nullopt;  // X-Forwarded-Host
  } cases[] = {
      {"POST", "http://evil.example", "gw", false},
      {"PUT", "http://evil.example", "gw", false},
      {"PATCH", "null", "gw", false},
      {"DELETE", "http://evil.example", "gw", false},
      {"POST", "http://gw", std::nullopt, false},  // nothing to compare with
      {"POST", "http://gw", "gw", true},
      {"POST", std::nullopt, "gw", true},  // scripts and curl send none
      {"GET", "http://evil.example", "gw", true},
      {"HEAD", "http://evil.example", "gw", true},
      {"OPTIONS", "http://evil.example", "gw", true},
      // Through a proxy in front that addresses the gateway otherwise.
      {"POST", "http://gw:8080", "127.0.0.1", true, "gw:8080"},
      {"POST", "http://gw:8080", "127.0.0.1", true, "gw:8080, proxy.local"},
      {"POST", "http://evil.example", "127.0.0.1", false, "gw:8080"},
      {"POST", "http://gw:8080", "127.0.0.1", false, "proxy.local, gw:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.origin.value_or("-"));
    http::Request req;
    req.method = c.method;
    if (c.host) req.headers.emplace_back("Host", *c.host);
    if (c.origin) req.headers.emplace_back("origin", *c.origin);
    if (c.forwarded) req.headers.emplace_back("X-Forwarded-Host", *c.forwarded);
    http::Response res;
    EXPECT_EQ(requireSameOrigin(req, res), c.passes);
    if (!c.passes) {
      EXPECT_EQ(res.status, 403);
      EXPECT_EQ(res.body, R"({"error":"cross-origin request refused"})");
    }
  }
}

// The confirmation of a guarded network change: from any origin without an
// Authorization header (the secret in the body decides), with one only as
// every protected route.
TEST(Origin, AConfirmationWithoutATokenComesFromAnyOrigin) {
  helper::testing::setServerSecret("origin-test-key");
  auto token = helper::signToken("admin", helper::nowSeconds() + 60);
  ASSERT_TRUE(token.has_value());
  struct Case {
    std::optional<std::string> origin;
    std::optional<std::string> authorization;
    int status;  // 0: passes
  };
  const std::string good = "Bearer " + *token;
  for (const Case& c : std::vector<Case>{
           {"http://10.0.0.5", std::nullopt, 0},
           {std::nullopt, std::nullopt, 0},
           {"http://gw.local", good, 0},
           {"http://10.0.0.5", good, 403},
           {"http://gw.local", "Bearer forged", 401},
           {std::nullopt, "", 401},
       }) {
    SCOPED_TRACE(c.origin.value_or("-") + " " + c.authorization.value_or("-"));
    http::Request req;
    req.method = "POST";
    req.headers.emplace_back("Host", "gw.local");
    if (c.origin) req.headers.emplace_back("Origin", *c.origin);
    if (c.authorization) req.headers.emplace_back("Authorization", *c.authorization);
    http::Response res;
    EXPECT_EQ(tokenWhenGiven(req, res), c.status == 0);
    if (c.status != 0) {
      EXPECT_EQ(res.status, c.status);
    }
  }
  helper::testing::setServerSecret("");
}

}  // namespace
}  // namespace tarvo::router
