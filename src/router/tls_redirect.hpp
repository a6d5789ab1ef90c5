// Where a plain request goes when the plain listener sends every request to
// the encrypted one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/http.hpp"

namespace tarvo::router {

// The status of the redirect: 301 for GET and HEAD, which browsers follow
// everywhere, 308 for the other methods so that they are repeated as they were
// (with their bodies), never turned into a GET.
unsigned redirectStatus(std::string_view method);

// "https://<host>[:<port>]<target>": the host of the request's Host header
// without its port, or `localAddress` when there is no Host or it is not a
// plain host name or address (nothing of a malformed header reaches the
// Location); the port only when it is not 443; the request target as received
// when it is a path, "/" otherwise.
std::string redirectLocation(const http::Request& req, std::string_view localAddress,
                             std::uint16_t tlsPort);

}  // namespace tarvo::router
