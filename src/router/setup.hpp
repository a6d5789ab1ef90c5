// The route table of the service and the groups it is built from.
#pragma once

#include "common/http.hpp"
#include "router/routes.hpp"

namespace tarvo::router {

// The whole table: the groups below under /api/v2, the front-end files and the
// fallback to index.html.
Router setupRouter();

// Everything under /api/v2/system, /api/v2/services and /api/v2/tarvo; `api` is
// the open group /api/v2.
void setupSystemRoutes(const Group& api);
void setupServiceRoutes(const Group& api);
void setupTarvoRoutes(const Group& api);

// GET /api/v2/system/ping: 200 "200" as plain text.
void pingAnswer(http::Request& req, http::Response& res);

}  // namespace tarvo::router
