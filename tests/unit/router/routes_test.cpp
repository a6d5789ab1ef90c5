// The route table of the service: which method and path reach which handler,
// with which parameters and checks, and what is redirected or falls through.
#include <gtest/gtest.h>

#include <set>

#include "handler/amqp.hpp"
#include "handler/auth.hpp"
#include "handler/buffer.hpp"
#include "handler/certificate.hpp"
#include "handler/influx.hpp"
#include "handler/live_logs.hpp"
#include "handler/net_diag.hpp"
#include "handler/networks.hpp"
#include "handler/opcua.hpp"
#include "handler/system.hpp"
#include "handler/trv_gateway.hpp"
#include "handler/units.hpp"
#include "router/chain.hpp"
#include "router/origin.hpp"
#include "router/setup.hpp"
#include "router/static_files.hpp"

namespace tarvo::router {
namespace {

using HandlerFn = void (*)(http::Request&, http::Response&);

// std::function::target yields a pointer only when the stored callable is exactly a HandlerFn. A
// lambda or any other callable gives nullptr here, which no named handler in kRoutes equals.
HandlerFn target(const Route& r) {
  auto* fn = r.handler.target<HandlerFn>();
  return fn != nullptr ? *fn : nullptr;
}

// The function-local static builds the table once, on first use, and every test shares it. The
// second loop of the first test compares Route pointers from separate calls, which needs this
// single instance.
const Router& table() {
  static const Router router = setupRouter();
  return router;
}

// One expected route. With the defaults, a row gets the token check, no parameters, no check of
// its own and, under /api/v2/, the same-origin check.
struct RouteCase {
  const char* method;
  const char* path;
  HandlerFn handler;
  // True when the route has no handler::requireToken check.
  bool open = false;
  // Compared with == against the match, so names, values and order must all agree.
  http::Fields params = {};
  Check also = nullptr;    // a check of the route's own, after the token check
  bool anyOrigin = false;  // reached from other origins: no requireSameOrigin first
};

// One row per route of the table, plus the cases where a literal and a
// parameter compete for the same segment.
const RouteCase kRoutes[] = {
    {"POST", "/api/v2/system/login", handler::Login, true},
    {"GET", "/api/v2/system/setup", handler::setupNeeded, true},
    {"POST", "/api/v2/system/setup", handler::setupAdmin, true},
    {"GET", "/api/v2/system/storage", handler::CurrentStorageUsage},
    {"POST", "/api/v2/system/clean/logs", handler::CleanUpLogs},
    {"GET", "/api/v2/system/ping", pingAnswer, true},
    {"GET", "/api/v2/system/version/gateway", handler::GetGatewayVersion},
    {"GET", "/api/v2/system/version/webapp", handler::GetWebappVersion},
    {"GET", "/api/v2/system/version/latest/gateway", handler::GetLatestGatewayVersion},
    {"GET", "/api/v2/system/version/latest/webapp", handler::GetLatestWebappVersion},
    {"POST", "/api/v2/system/update", handler::UpdateGateway},
    {"GET", "/api/v2/system/uuid", handler::GetUUID},
    {"POST", "/api/v2/system/reboot", handler::Restart},
    {"PUT", "/api/v2/system/admin/password", handler::ChangePassword},
    {"GET", "/api/v2/system/certificate", handler::getCertificate},
    {"PUT", "/api/v2/system/certificate", handler::setCertificate},
    {"POST", "/api/v2/system/logout", handler::logout},
    {"POST", "/api/v2/system/logout/everywhere", handler::logoutEverywhere},
    {"GET", "/api/v2/system/networks", handler::Networks},
    {"PUT", "/api/v2/system/networks/eth0", handler::SetInterface, false, {{"con", "eth0"}}},
    {"PUT",
     "/api/v2/system/networks/Wired connection 1",
     handler::SetInterface,
     false,
     {{"con", "Wired connection 1"}}},
    {"POST", "/api/v2/system/networks/ntp", handler::SaveNTP},
    {"POST", "/api/v2/system/networks/cmd/ping", handler::CMD, false, {{"option", "ping"}}},
    {"GET", "/api/v2/system/networks/routing", handler::RoutingTable},
    {"GET", "/api/v2/system/networks/pending", handler::networkChange},
    {"POST", "/api/v2/system/networks/pending/undo", handler::undoChange},
    {"POST",
     "/api/v2/system/networks/pending/confirm",
     handler::confirmChange,
     true,
     {},
     tokenWhenGiven,
     true},
    // A connection named so is still a connection.
    {"PUT", "/api/v2/system/networks/pending", handler::SetInterface, false, {{"con", "pending"}}},
    {"POST", "/api/v2/system/tarvo/signin", handler::Login, true},
    {"GET",
     "/api/v2/system/tarvo/gateways",
     handler::LoadGateways,
     false,
     {},
     handler::requirePortalToken},
    {"POST",
     "/api/v2/system/tarvo/gateways",
     handler::CreateGateways,
     false,
     {},
     handler::requirePortalToken},
    {"POST", "/api/v2/system/tarvo/gateways/register", handler::RegisterGateway},
    {"POST", "/api/v2/system/start/local", handler::StartTarvoLocal},
    {"POST", "/api/v2/system/start/online", handler::StartTarvoOnline},
    {"GET", "/api/v2/system/start/check", handler::Check4Mode},
    {"GET", "/api/v2/services/opcua/7/logs", handler::OpcuaGetLogs, false, {{"id", "7"}}},
    {"GET", "/api/v2/services/opcua/7/status", handler::OpcuaGetStatus, false, {{"id", "7"}}},
    {"GET", "/api/v2/services/opcua/config", handler::OpcuaGetServices},
    {"GET", "/api/v2/services/opcua/7/config", handler::OpcuaGetService, false, {{"id", "7"}}},
    {"GET",
     "/api/v2/services/opcua/config/config",
     handler::OpcuaGetService,
     false,
     {{"id", "config"}}},
    {"GET", "/api/v2/services/opcua/all/config", handler::OpcuaGetService, false, {{"id", "all"}}},
    {"PUT", "/api/v2/services/opcua/7/config", handler::OpcuaSetConfig, false, {{"id", "7"}}},
    {"PUT",
     "/api/v2/services/opcua/config/config",
     handler::OpcuaSetConfig,
     false,
     {{"id", "config"}}},
    {"POST", "/api/v2/services/opcua", handler::OpcuaAddService},
    {"DELETE", "/api/v2/services/opcua/7", handler::OpcuaRemoveService, false, {{"id", "7"}}},
    {"DELETE", "/api/v2/services/opcua/all", handler::OpcuaRemoveService, false, {{"id", "all"}}},
    {"POST",
     "/api/v2/services/opcua/7/restart",
     handler::OpcuaRestartService,
     false,
     {{"id", "7"}}},
    {"POST", "/api/v2/services/opcua/all/restart", handler::OpcuaRestartAllService},
    {"POST", "/api/v2/services/opcua/7/start", handler::opcuaStartService, false, {{"id", "7"}}},
    {"POST", "/api/v2/services/opcua/7/stop", handler::opcuaStopService, false, {{"id", "7"}}},
    {"GET", "/api/v2/services/health", handler::servicesGetHealth},
    {"POST", "/api/v2/services/logs/ticket", handler::servicesLogTicket},
    {"GET", "/api/v2/services/amqp/logs/live", handler::amqpFollowLogs, true},
    {"GET", "/api/v2/services/buffer/logs/live", handler::bufferFollowLogs, true},
    {"GET", "/api/v2/services/opcua/7/logs/live", handler::opcuaFollowLogs, true, {{"id", "7"}}},
    {"POST", "/api/v2/services/influx/start", handler::influxStartService},
    {"POST", "/api/v2/services/influx/stop", handler::influxStopService},
    {"POST", "/api/v2/services/buffer/start", handler::bufferStartService},
    {"POST", "/api/v2/services/buffer/stop", handler::bufferStopService},
    {"POST", "/api/v2/services/amqp/start", handler::amqpStartService},
    {"POST", "/api/v2/services/amqp/stop", handler::amqpStopService},
    {"DELETE", "/api/v2/services/opcua/7/nodes", handler::OpcuaRemoveNodes, false, {{"id", "7"}}},
    {"GET", "/api/v2/services/influx/config", handler::InfluxGetConfig},
    {"PUT", "/api/v2/services/influx/config", handler::InfluxSetConfig},
    {"GET", "/api/v2/services/buffer/logs", handler::BufferGetLogs},
    {"POST", "/api/v2/services/buffer/restart", handler::BufferRestartService},
    {"GET", "/api/v2/services/buffer/config", handler::BufferGetConfig},
    {"PUT", "/api/v2/services/buffer/config", handler::BufferSetConfig},
    {"GET", "/api/v2/services/amqp/logs", handler::AmqpGetLogs},
    {"POST", "/api/v2/services/amqp/restart", handler::AmqpRestartService},
    {"GET", "/api/v2/services/amqp/config", handler::AmqpGetConfig},
    {"PUT", "/api/v2/services/amqp/config", handler::AmqpSetConfig},
    {"POST", "/api/v2/tarvo/login", handler::TarvoLogin},
    {"GET",
     "/api/v2/tarvo/gateways",
     handler::LoadGateways,
     false,
     {},
     handler::requirePortalToken},
    {"POST",
     "/api/v2/tarvo/gateways",
     handler::CreateGateways,
     false,
     {},
     handler::requirePortalToken},
    {"PATCH", "/api/v2/tarvo/gateways", handler::RegisterGateway},
    {"DELETE", "/api/v2/tarvo/gateways", handler::DeregisterGateway},
    {"GET", "/assets/app.js", serveAsset, true, {{"filepath", "/app.js"}}},
    {"HEAD", "/assets/js/app.js", serveAsset, true, {{"filepath", "/js/app.js"}}},
    {"GET", "/assets/", serveAsset, true, {{"filepath", "/"}}},
    {"GET", "/assets/a//b/../c", serveAsset, true, {{"filepath", "/a//b/../c"}}},
    {"GET", "/favicon.svg", serveFavicon, true},
    {"HEAD", "/favicon.svg", serveFavicon, true},
};

// For each row, the expected check list is rebuilt in the order the table must hold it:
// requireSameOrigin for /api/v2/ paths unless anyOrigin, then requireToken unless open, then the
// row's own check. For the pending/confirm row, which is both open and anyOrigin, want is just
// {tokenWhenGiven}. Comparing the whole vector also catches extra or reordered checks.
TEST(RouteTable, EveryRouteReachesItsHandlerWithItsParamsAndChecks) {
  std::set<const Route*> reached;
  for (const RouteCase& c : kRoutes) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Match m = table().match(c.method, c.path);
    // ASSERT ends the whole test at the first row that is not a route, because m.route is
    // dereferenced below.
    ASSERT_EQ(m.kind, Match::Kind::kRoute);
    EXPECT_EQ(target(*m.route), c.handler);
    EXPECT_EQ(m.params, c.params);
    std::vector<Check> want;
    if (std::string_view(c.path).starts_with("/api/v2/") && !c.anyOrigin)
      want.push_back(requireSameOrigin);
    if (!c.open) want.push_back(handler::requireToken);
    if (c.also != nullptr) want.push_back(c.also);
    EXPECT_EQ(m.route->checks, want);
    // Several rows can reach one route, as eth0 and "Wired connection 1" both do; the set keeps
    // each pointer once.
    reached.insert(m.route);
  }
  // Nothing in the table goes untested (the test-only routes aside).
  for (const Route* r : table().routes()) {
    if (r->pattern.starts_with("/api/v2/test/")) continue;
    EXPECT_TRUE(reached.count(r)) << r->pattern;
  }
}

// A fallback row keeps the defaults, status 0 and an empty location, and the match must report
// exactly those.
struct MissCase {
  const char* method;
  const char* path;
  Match::Kind kind;
  int status = 0;
  const char* location = "";
};

// A redirect happens only when adding or removing one trailing slash gives a route of the same
// method. GET gets 301, and every other method gets 307, which tells the client to repeat the same
// method and body.
const MissCase kMisses[] = {
    // One slash too many or one missing: redirected, 301 for GET, 307 otherwise.
    {"GET", "/api/v2/system/ping/", Match::Kind::kRedirect, 301, "/api/v2/system/ping"},
    {"POST", "/api/v2/system/login/", Match::Kind::kRedirect, 307, "/api/v2/system/login"},
    {"PUT", "/api/v2/system/networks/eth0/", Match::Kind::kRedirect, 307,
     "/api/v2/system/networks/eth0"},
    {"DELETE", "/api/v2/services/opcua/3/", Match::Kind::kRedirect, 307,
     "/api/v2/services/opcua/3"},
    {"GET", "/assets", Match::Kind::kRedirect, 301, "/assets/"},
    {"HEAD", "/favicon.svg/", Match::Kind::kRedirect, 307, "/favicon.svg"},
    // The slash only fixes it for another method: fallback.
    {"GET", "/api/v2/system/login/", Match::Kind::kFallback},
    {"DELETE", "/api/v2/system/login", Match::Kind::kFallback},
    {"POST", "/api/v2/system/ping", Match::Kind::kFallback},
    {"CONNECT", "/api/v2/system/ping/", Match::Kind::kFallback},
    {"GET", "/", Match::Kind::kFallback},
    {"POST", "/", Match::Kind::kFallback},
    // Matching is exact: no case folding, slash merging or dot resolution.
    {"GET", "/API/v2/system/ping", Match::Kind::kFallback},
    {"GET", "/api/v2//system/ping", Match::Kind::kFallback},
    {"GET", "/api/v2/system/./ping", Match::Kind::kFallback},
    {"GET", "/api/v2/system/ping//", Match::Kind::kFallback},
    // A parameter never matches an empty segment.
    {"GET", "/api/v2/services/opcua//logs", Match::Kind::kFallback},
    {"GET", "/api/v2/services/opcua/7/logs/extra", Match::Kind::kFallback},
    {"GET", "/dashboard/settings", Match::Kind::kFallback},
    {"GET", "*", Match::Kind::kFallback},
};

// Kind, status and location are checked together, so a fallback must also carry no status and no
// location.
TEST(RouteTable, MissesRedirectOnlyOverATrailingSlashOfTheSameMethod) {
  for (const MissCase& c : kMisses) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Match m = table().match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    EXPECT_EQ(m.status, c.status);
    EXPECT_EQ(m.location, c.location);
  }
}

// The literal segment is tried first, but when the rest of the path fails under it, the :p branch
// is tried for the same segment. "/x/lit/two" has no "two" under "lit", so p = "lit" and "two"
// match. "/x/lit/three/four" fits neither, so *rest takes "/three/four" with its leading slash.
TEST(Router, ParameterIsTriedWhenTheRestFailsUnderTheLiteral) {
  Router r;
  Group g(r, "");
  auto a = [](http::Request&, http::Response&) {};
  g.GET("/x/lit/one", a);
  g.GET("/x/:p/two", a);
  g.GET("/x/:p/*rest", a);
  EXPECT_EQ(r.match("GET", "/x/lit/one").route->pattern, "/x/lit/one");
  Match two = r.match("GET", "/x/lit/two");
  EXPECT_EQ(two.route->pattern, "/x/:p/two");
  EXPECT_EQ(two.params, (http::Fields{{"p", "lit"}}));
  Match rest = r.match("GET", "/x/lit/three/four");
  EXPECT_EQ(rest.route->pattern, "/x/:p/*rest");
  EXPECT_EQ(rest.params, (http::Fields{{"p", "lit"}, {"rest", "/three/four"}}));
}

// std::invalid_argument is thrown in three cases. The first is the same pattern under the same
// method again. The second is a second parameter name, :other, at the segment where :id already
// stands. The third is a catch-all followed by more segments. The same pattern under another
// method is accepted.
TEST(Router, RejectsConflictingPatterns) {
  Router r;
  Group g(r, "");
  auto a = [](http::Request&, http::Response&) {};
  g.GET("/a/:id", a);
  EXPECT_THROW(g.GET("/a/:id", a), std::invalid_argument);
  EXPECT_THROW(g.GET("/a/:other/x", a), std::invalid_argument);
  EXPECT_THROW(g.GET("/b/*rest/x", a), std::invalid_argument);
  EXPECT_NO_THROW(g.POST("/a/:id", a));
}

// The chain as the server runs it, on requests built by hand.
http::Response run(const char* method, const char* target, Disposition* d = nullptr) {
  http::Request req;
  req.method = method;
  req.target = target;
  // parseTarget fills path, query and hasQuery from target, as the server does before routing;
  // EXPECT rather than ASSERT because the function returns a value.
  EXPECT_TRUE(parseTarget(req));
  http::Response res;
  // d, when given, receives how the chain disposed of the request, so a test can tell a redirect
  // from a handled answer.
  Disposition got = runRequest(table(), req, res, ChainContext{});
  if (d != nullptr) *d = got;
  return res;
}

TEST(Chain, RedirectKeepsTheQueryAndIsNotLogged) {
  Disposition d;
  // The query travels raw into Location: "%20" is not decoded, and "?a=1&b=%20" is appended to the
  // path without its slash.
  http::Response res = run("GET", "/api/v2/system/ping/?a=1&b=%20", &d);
  EXPECT_EQ(d, Disposition::kRedirect);
  EXPECT_EQ(res.status, 301);
  EXPECT_EQ(res.header("Location"), "/api/v2/system/ping?a=1&b=%20");
  res = run("POST", "/api/v2/system/login/", &d);
  EXPECT_EQ(res.status, 307);
  EXPECT_EQ(res.header("Location"), "/api/v2/system/login");
  // A decoded path is escaped again, so that it cannot split the header.
  res = run("PUT", "/api/v2/system/networks/a%0d%0aSet-Cookie:%20x/", &d);
  EXPECT_EQ(res.header("Location"), "/api/v2/system/networks/a%0D%0ASet-Cookie:%20x");
}

TEST(Chain, PingIsOpenAndProtectedRoutesStopAtTheTokenCheck) {
  http::Response res = run("GET", "/api/v2/system/ping");
  EXPECT_EQ(res.status, 200);
  // Ping answers with its status as plain text, so the body is "200".
  EXPECT_EQ(res.body, "200");
  EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");

  // Whatever the token check answers, it is the check and not the handler that
  // answers a request without a token.
  http::Request req;
  http::Response refused;
  ASSERT_FALSE(handler::requireToken(req, refused));
  res = run("GET", "/api/v2/services/amqp/config");
  EXPECT_EQ(res.status, refused.status);
  EXPECT_EQ(res.body, refused.body);
}

// The rows cover how targets are read. "%2F" decodes into the path while the query stays raw. A
// path is decoded only once, so "%252e" gives "%2e" and not ".". A bare "?" sets hasQuery with an
// empty query, and "+" stays "+". An absolute-form target keeps only its path and query, with an
// empty path giving "/". Bad escapes and a target not starting with "/" are refused.
TEST(Target, DecodesThePathOnceAndKeepsTheQueryRaw) {
  struct Case {
    const char* target;
    bool ok;
    const char* path;
    const char* query;
    bool hasQuery;
  } cases[] = {
      {"/a%2Fb%20c?x=%2F", true, "/a/b c", "x=%2F", true},
      {"/a%252e", true, "/a%2e", "", false},
      {"/a?", true, "/a", "", true},
      {"/a+b", true, "/a+b", "", false},
      {"http://gw.local/x/y?z", true, "/x/y", "z", true},
      {"http://gw.local", true, "/", "", false},
      {"/bad%zz", false, "", "", false},
      {"/bad%2", false, "", "", false},
      {"relative", false, "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    http::Request req;
    req.target = c.target;
    ASSERT_EQ(parseTarget(req), c.ok);
    // The path fields are only checked when parsing succeeds.
    if (!c.ok) continue;
    EXPECT_EQ(req.path, c.path);
    EXPECT_EQ(req.query, c.query);
    EXPECT_EQ(req.hasQuery, c.hasQuery);
  }
}

}  // namespace
}  // namespace tarvo::router
