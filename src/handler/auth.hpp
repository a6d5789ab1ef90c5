// Request handlers: Local log-in and the token check.
//
// Given names, kept as the gateway's interface spells them: Login, requireToken.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

// Token check of the protected routes: true lets the request go on to its
// handler; false means the answer has been written here.
bool requireToken(const http::Request& req, http::Response& res);

// The local log-in. An address with too many failed log-ins gets 429
// {"error":"too many failed log-ins"} with Retry-After (see LoginAttempt); when
// too many password checks wait already, 503 with Retry-After: 1.
void Login(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
