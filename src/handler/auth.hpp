// Request handlers: Local log-in and the token check.
//
// Given names, kept as the gateway's interface spells them: Login, requireToken.
#pragma once

#include "common/http.hpp"

namespace tarvo::handler {

// Token check of the protected routes: true lets the request go on to its
// handler; false means the answer has been written here. A token ended by a
// log-out is refused as an invalid one: 401 "invalid credentials".
bool requireToken(const http::Request& req, http::Response& res);

// The local log-in. An address with too many failed log-ins gets 429
// {"error":"too many failed log-ins"} with Retry-After (see LoginAttempt); when
// too many password checks wait already, 503 with Retry-After: 1.
void Login(http::Request& req, http::Response& res);

// GET /api/v2/system/setup (open): whether the gateway still waits for its
// administrator password, {"message":true} while no account exists.
void setupNeeded(http::Request& req, http::Response& res);

// POST /api/v2/system/setup (open, throttled as the log-in): body
// {"code","password"}; creates the account admin with the password when the
// code matches the one-time setup code, then removes the code. 200 empty;
// 409 "the administrator account exists already" (checked first, counts for
// nothing); 400 "invalid JSON: ..." or the password rule of the password
// change; 401 "invalid setup code" (a failed attempt of the address); 429 as
// the log-in; 500 the store's or the executor's error.
void setupAdmin(http::Request& req, http::Response& res);

// Ends the session token the request was sent with (behind requireToken): 200
// with an empty body, or 500 with the store's error.
void logout(http::Request& req, http::Response& res);

// Ends every session token issued so far, the caller's own included: 200 with
// an empty body, or 500 with the store's error.
void logoutEverywhere(http::Request& req, http::Response& res);

}  // namespace tarvo::handler
