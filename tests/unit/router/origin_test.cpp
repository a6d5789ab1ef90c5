// Requests from pages of other origins: which Origin names the gateway's own
// origin, however the page reached it, and which requests are refused.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvo::router
