// Request handlers: Local log-in and the token check.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

// Token check of the protected routes: true lets the request go on to its
// handler; false means the answer has been written here.
bool requireToken(const http::Request& req, http::Response& res);

void Login(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
