// The HTTP/1.1 server: one accept loop, one thread per connection, keep-alive and
// pipelining, time limits against idle and stalled clients, file bodies sent with
// sendfile(2), and the request log line once each answer has gone out.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "router/routes.hpp"

namespace tarvo::router {

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 80;  // 0 picks a free port (tests)
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idle_timeout{60'000};
  // A request head must arrive within this time of its first byte, and every
  // later read or write must make progress within it.
  std::chrono::milliseconds io_timeout{60'000};
  std::uint32_t header_limit = 8 * 1024;       // larger request heads get 431
  std::uint64_t body_limit = 8 * 1024 * 1024;  // larger request bodies get 413
  int log_fd = STDOUT_FILENO;                  // request log
  int report_fd = STDERR_FILENO;               // panic reports
};

class Server {
 public:
  // Opens the listener. Failures name the address and the system's reason:
  // "listen tcp 0.0.0.0:80: bind: address already in use".
  static Result<std::unique_ptr<Server>> open(Router router, ServerOptions options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // Accepts connections until stop(); each is served on a thread of its own.
  void run();
  // Makes run() return. Connections already accepted are served to their end.
  void stop();
  // Connections whose thread is still running.
  int activeConnections() const;

  struct Shared;

 private:
  Server() = default;
  std::shared_ptr<Shared> shared_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
};

}  // namespace tarvo::router
