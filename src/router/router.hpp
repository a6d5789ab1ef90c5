// The HTTP server: route table, request chain and front-end files.
#pragma once

#include "common/error.hpp"

namespace tarvo::router {

// Raises the open-files limit as far as allowed, builds the route table, opens
// the listener on 0.0.0.0:80 and serves plain HTTP on threads of its own (one
// network thread per core, workers as needed) until the process ends. Fails,
// serving nothing, when the listener cannot be opened.
Status StartRouter();

}  // namespace tarvo::router
