// The route table of the service and the groups it is built from.
//
// Given names, kept as the gateway's interface spells them: setupRouter, setupServiceRoutes,
// setupSystemRoutes, setupTarvoRoutes.
#pragma once

#include "common/http.hpp"
#include "helper/settings_body_binder.hpp"
#include "router/routes.hpp"

namespace tarvo::router {

// The whole table: the groups below under /api/v2, the front-end files and the
// fallback to index.html.
Router setupRouter();

// Everything under /api/v2/system, /api/v2/services and /api/v2/tarvo; `api` is
// the group /api/v2, open (no token) but for requireSameOrigin.
void setupSystemRoutes(const Group& api);
void setupServiceRoutes(const Group& api);
void setupTarvoRoutes(const Group& api);

// Request bodies a route takes. The log-in and the routes that read no body
// take small ones only; the settings files can be large, up to what their
// binder takes.
inline constexpr RouteOptions kLoginBody{.bodyLimit = 4 * 1024};
inline constexpr RouteOptions kNoBody{.bodyLimit = 4 * 1024};
inline constexpr RouteOptions kSettingsBody{.bodyLimit = helper::kMaxSettingsBody};
// Answers that never block, given on the network threads.
inline constexpr RouteOptions kQuick{.quick = true};

// The lane a route's handler runs on (see Lane): the log-in has workers of its
// own, and so has work that may wait without limit (`waits`).
constexpr RouteOptions logIn(RouteOptions o) {
  o.lane = Lane::kLogIn;
  return o;
}
constexpr RouteOptions waits(RouteOptions o = {}) {
  o.lane = Lane::kWaiting;
  return o;
}

// GET /api/v2/system/ping: 200 "200" as plain text.
void pingAnswer(http::Request& req, http::Response& res);

}  // namespace tarvo::router
