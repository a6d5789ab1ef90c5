// The HTTP server: route table, request chain and front-end files.
//
// Given names, kept as the gateway's interface spells them: StartRouter.
#pragma once

#include <cstdint>

#include "common/error.hpp"

namespace tarvo::router {

// Where the service listens.
struct Listening {
  // Listening sockets handed over by the service manager, served in place of
  // binding 0.0.0.0:80 and 0.0.0.0:<httpsPort>.
  int httpFd = -1;
  int httpsFd = -1;
  // The encrypted listener's port when the service binds it itself; 0: none
  // (a handed-over socket is then closed unused).
  std::uint16_t httpsPort = 443;
  // Every plain request is redirected to the encrypted listener.
  bool redirect = false;
};

// Raises the open-files limit as far as allowed, builds the route table, opens
// the listeners (plain HTTP on 0.0.0.0:80, TLS beside it with the certificate
// of helper::loadTlsCredentials) and serves on threads of its own (one network
// thread per core, workers as needed) until the process ends. Fails, serving
// nothing, when the plain listener cannot be opened; an encrypted listener
// that cannot be opened is logged and left out.
Status StartRouter(const Listening& listening = {});

}  // namespace tarvo::router
