// The HTTP server: route table, request chain and front-end files.
//
// Given names, kept as the gateway's interface spells them: StartRouter.
#pragma once

#include "common/error.hpp"

namespace tarvo::router {

// Raises the open-files limit as far as allowed, builds the route table, opens
// the listener on 0.0.0.0:80 and serves plain HTTP on threads of its own (one
// network thread per core, workers as needed) until the process ends. Fails,
// serving nothing, when the listener cannot be opened. A listening socket handed
// over by the service manager (socket activation) is served in place of 0.0.0.0:80.
Status StartRouter(int listenFd = -1);

}  // namespace tarvo::router
