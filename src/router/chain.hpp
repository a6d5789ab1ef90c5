// What wraps every request between reading it and writing its answer: the route
// lookup, the trailing-slash redirects and the panic guard around the checks and
// the handler. The request log itself is written by the server once the answer
// has gone out.
#pragma once

#include <unistd.h>

#include <exception>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/http.hpp"
#include "router/routes.hpp"

namespace tarvo::router {

// How the server finishes a request once the chain has run.
enum class Disposition {
  kAnswer,    // write the answer, then the request log line
  kRedirect,  // write the answer (a trailing-slash redirect) and log nothing
  kDrop,      // the connection broke under the handler: close, answer nothing, log
};

struct ChainContext {
  int reportFd = STDERR_FILENO;  // where panic reports go
  unsigned version = 11;         // HTTP version of the request, 10 or 11
};

// Fills req.path (percent-decoded), req.query and req.hasQuery from req.target.
// False when the target is not a path (or absolute URL) or holds a bad escape.
bool parseTarget(http::Request& req);

// The first half of the chain, run as soon as the head is in and before any of
// the body is read: the route lookup, the trailing-slash redirect and the checks
// (the token check among them), under the panic guard.
struct HeadOutcome {
  enum class Next {
    kHandler,   // read the body, then run `handler`
    kRedirect,  // read the body, then write the redirect in `res` (not logged)
    kAnswered,  // `res` holds the answer (a check's refusal, a failure): the body stays unread
  };
  Next next = Next::kHandler;
  Disposition disposition = Disposition::kAnswer;  // for kAnswered
  const http::Handler* handler = nullptr;          // the route's or the fallback
  RouteOptions options;                            // the route's or the fallback's
  bool matched = false;                            // a route matched (not the fallback)
};
HeadOutcome runHead(const Router& router, http::Request& req, http::Response& res,
                    const ChainContext& ctx);

// The second half, once the body is in: the handler under the panic guard.
Disposition runHandler(const http::Handler& handler, http::Request& req, http::Response& res,
                       const ChainContext& ctx);

// Both halves in one, for a request whose body is already in `req`.
Disposition runRequest(const Router& router, http::Request& req, http::Response& res,
                       const ChainContext& ctx);

// The request line and header lines as they arrived, Authorization values as "*".
std::string requestHead(const http::Request& req, unsigned version);

// A failure thrown out of the chain as an error: kConnectionBroken when it
// only means the peer went away ("broken pipe", "connection reset by peer").
Error failureOf(const std::exception& e);

// A path made safe for a Location header: bytes outside the path characters as %XX.
std::string escapePath(std::string_view path);

}  // namespace tarvo::router
