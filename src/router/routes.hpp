// The route table: method plus path pattern to a chain of checks and a handler.
// Free of the wire library so that matching can be tested on its own.
//
// A pattern is a sequence of "/"-separated segments: a literal, ":name" (exactly
// one whole, non-empty segment, handed over as the parameter "name") or, last,
// "*name" (the rest of the path from its "/" on, possibly just "/").
//
// Given names, kept as the gateway's interface spells them: DELETE, GET, POST, PUT. HEAD and PATCH
// are spelled like them, as the methods they register.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/http.hpp"

namespace tarvo::router {

// A check that runs before the handler: true lets the request go on, false means
// the check has written the answer itself.
using Check = bool (*)(const http::Request&, http::Response&);

// The workers that run a route's handler. Each lane has threads of its own, so
// that work which may wait without limit never takes the threads that log-ins
// and the other requests need.
enum class Lane : std::uint8_t {
  kGeneral,  // reads, settings writes without a restart, host commands under a time limit
  kLogIn,    // the log-in: open to clients without a token, a password hash each
  kWaiting,  // may wait without limit: restarts, portal calls, mode switches and
             // updates, answers streamed to clients that read slowly
};
inline constexpr std::size_t kLanes = 3;

// How the server treats the requests of one route.
struct RouteOptions {
  // The largest request body accepted (413 beyond it, before it is read); 0 takes
  // the server's default for the method.
  std::uint64_t bodyLimit = 0;
  // Answered on the network thread that read the request: only for handlers that
  // never block (no host command, no lock, no remote call, no password hash).
  // Every other handler runs on a worker thread, so that a slow one delays no
  // other request.
  bool quick = false;
  Lane lane = Lane::kGeneral;
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Check> checks;
  http::Handler handler;
  RouteOptions options;
};

struct Match {
  enum class Kind {
    kRoute,     // `route` and `params` are set
    kRedirect,  // only a trailing slash differs: answer `status` with `location`
    kFallback,  // nothing matched
  };
  Kind kind = Kind::kFallback;
  const Route* route = nullptr;
  http::Fields params;
  int status = 0;
  std::string location;  // the corrected path, query not included
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  void add(Route route);
  void setFallback(http::Handler handler, RouteOptions options = {}) {
    fallback_ = std::move(handler);
    fallbackOptions_ = options;
  }
  const http::Handler& fallback() const { return fallback_; }
  const RouteOptions& fallbackOptions() const { return fallbackOptions_; }

  // Matches the decoded path exactly as received: no slash merging, no case
  // folding, no dot segments resolved. Within one method a literal segment wins
  // over a parameter at the same place, which is tried only if the rest of the
  // path fails under the literal.
  Match match(std::string_view method, std::string_view path) const;

  // Every route in the order it was added.
  std::vector<const Route*> routes() const;

 private:
  struct Node;
  struct Tree;
  std::vector<std::unique_ptr<Tree>> trees_;  // one per method
  std::vector<std::unique_ptr<Route>> routes_;
  http::Handler fallback_;
  RouteOptions fallbackOptions_;
};

// Registers routes under a common path prefix, each with the group's checks.
class Group {
 public:
  Group(Router& router, std::string prefix, std::vector<Check> checks = {})
      : router_(&router), prefix_(std::move(prefix)), checks_(std::move(checks)) {}

  // A subgroup below this one, adding `check` (when given) to its routes.
  Group group(std::string_view path, Check check = nullptr) const;

  void handle(std::string_view method, std::string_view path, http::Handler handler,
              RouteOptions options = {}) const;
  void GET(std::string_view path, http::Handler h, RouteOptions o = {}) const {
    handle("GET", path, std::move(h), o);
  }
  void HEAD(std::string_view path, http::Handler h, RouteOptions o = {}) const {
    handle("HEAD", path, std::move(h), o);
  }
  void POST(std::string_view path, http::Handler h, RouteOptions o = {}) const {
    handle("POST", path, std::move(h), o);
  }
  void PUT(std::string_view path, http::Handler h, RouteOptions o = {}) const {
    handle("PUT", path, std::move(h), o);
  }
  void PATCH(std::string_view path, http::Handler h, RouteOptions o = {}) const {
    handle("PATCH", path, std::move(h), o);
  }
  void DELETE(std::string_view path, http::Handler h, RouteOptions o = {}) const {
    handle("DELETE", path, std::move(h), o);
  }

 private:
  Router* router_;
  std::string prefix_;
  std::vector<Check> checks_;
};

}  // namespace tarvo::router
