// The HTTP/1.1 server: a few network threads (one per core) that each serve many
// connections at once, event-driven, with keep-alive and pipelining; worker
// threads for the handlers that may block; limits at the door (connections in
// total and per client address, head, body and chunk sizes, the memory of all
// bodies together, time limits against idle, stalled and trickling clients);
// file bodies sent with sendfile(2); the request log line once each answer has
// gone out.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.hpp"
#include "common/tls.hpp"
#include "router/routes.hpp"

namespace tarvo::router {

// The most worker threads of each lane (see Lane). The waiting lane holds
// enough for every restart an administrator could have under way; whatever
// waits there, the other lanes keep their threads.
struct WorkerLanes {
  std::size_t general = 112;
  std::size_t logIn = 16;
  std::size_t waiting = 128;
};

struct ServerOptions {
  std::string address = "0.0.0.0";
  std::uint16_t port = 80;  // 0 picks a free port (tests)
  // A listening IPv4 socket handed over by the service manager, taken over in
  // place of binding address and port (which then only name it in errors).
  int listenFd = -1;
  // The encrypted listener beside the plain one, on the same address, serving
  // the same routes with the same limits: on tlsPort (0 picks a free port), or
  // on the socket handed over as tlsListenFd.
  bool tls = false;
  std::uint16_t tlsPort = 443;
  int tlsListenFd = -1;
  // The context a new encrypted connection takes (asked at each accept, so a
  // replaced certificate serves the next connection); none: it is closed.
  std::function<std::shared_ptr<const tls::ServerContext>()> tlsContext{};
  // Called once every port is bound, before any of them listens: what must be
  // ready for the first client (the certificate) without costing anything when
  // a port is taken.
  std::function<void()> beforeListening{};
  // The handshake must be over within this time of the connection's accept.
  std::chrono::milliseconds handshakeTimeout{10'000};
  // Every plain request is answered with a redirect to the encrypted listener.
  bool redirectToTls = false;
  // A kept-alive connection with no new request for this long is closed.
  std::chrono::milliseconds idleTimeout{60'000};
  // A request head must arrive within this time of its first byte, and every
  // later read or write must make progress within it.
  std::chrono::milliseconds ioTimeout{60'000};
  // After the first ioTimeout of a body, the body as a whole must have come at
  // this many bytes per second or more: a client that trickles is cut off.
  std::uint32_t minBodyRate = 4096;
  std::uint32_t headerLimit = 8 * 1024;  // larger request heads get 431
  // Request bodies larger than their route allows get 413 before they are read.
  // Routes without a limit of their own allow this much for POST, PUT and PATCH,
  // and smallBodyLimit for the other methods; unmatched requests and
  // redirects allow smallBodyLimit.
  std::uint64_t bodyLimit = 64 * 1024;
  std::uint64_t smallBodyLimit = 4 * 1024;
  // All request bodies in memory at once together, and those of one client
  // address, taken as their bytes arrive; a body that would pass either gets
  // 503. Bodies no larger than smallBodyLimit (the log-in's among them) are
  // held like the head, within the connection, and never wait for this.
  std::uint64_t bodyBudget = 32 * 1024 * 1024;
  std::uint64_t bodyBudgetPerClient = 8 * 1024 * 1024;
  // A chunk-size line with its extensions, or the trailer section, longer than
  // this gets 400.
  std::uint32_t chunkLineLimit = 4 * 1024;
  // Connections open at once: beyond the per-client limit a new connection is
  // closed at once; at the total, the connection that has waited longest for
  // its next request is closed to make room, and only when every connection
  // has a request under way is the new one closed. 0 for maxConnections:
  // derived from the open-files limit.
  std::size_t maxConnections = 0;
  std::size_t maxConnectionsPerClient = 256;
  // Network threads; 0: one per core.
  unsigned ioThreads = 0;
  // Worker threads for the handlers that may block, at most, per lane; they
  // come and go.
  WorkerLanes workers{};
  std::chrono::milliseconds workerIdle{5'000};
  int logFd = STDOUT_FILENO;     // request log
  int reportFd = STDERR_FILENO;  // panic reports
};

class Server {
 public:
  // Opens the listeners. Failures name the address and the system's reason:
  // "listen tcp 0.0.0.0:80: bind: address already in use".
  static Result<std::unique_ptr<Server>> open(Router router, ServerOptions options);
  // Ends serving (see stop()) and waits for handlers still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  // The encrypted listener's port; 0 when there is none.
  std::uint16_t tlsPort() const { return tlsPort_; }
  // Serves until stop(): the calling thread is one of the network threads.
  void run();
  // Stops accepting, closes every connection and makes run() return.
  void stop();
  // Connections open right now.
  int activeConnections() const;
  // The connection limit in force (maxConnections, or the one derived).
  std::size_t connectionLimit() const;

  struct Shared;

 private:
  Server() = default;
  std::unique_ptr<Shared> shared_;
  std::uint16_t port_ = 0;
  std::uint16_t tlsPort_ = 0;
};

// Raises the soft limit of open files as far as the hard limit allows, so that
// the connection limit derived from it leaves room for files and commands.
void raiseOpenFilesLimit();

}  // namespace tarvo::router
