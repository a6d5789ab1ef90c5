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
  int report_fd = STDERR_FILENO;  // where panic reports go
  unsigned version = 11;          // HTTP version of the request, 10 or 11
};

// Fills req.path (percent-decoded), req.query and req.has_query from req.target.
// False when the target is not a path (or absolute URL) or holds a bad escape.
bool parseTarget(http::Request& req);

// Looks the request up and runs its chain, leaving the answer in `res`.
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
