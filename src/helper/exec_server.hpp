// The executor's side of the boundary: it takes requests from the front's
// connections and performs the operations of the catalogue (exec_catalogue.hpp),
// each on a worker of its own so that a long one (a restart without a time
// limit) never holds up another.
//
// Every message is checked before it costs anything: its size (one message of
// at most wire::kMaxMessage bytes, no descriptor), the version, the flags
// (kMore alone: more parts of the same request follow, which must name the
// same operation and id, up to kMaxRequest in all), a known operation code,
// and every field of the operation's arguments, which must use up the request
// exactly. A connection whose peer is not an allowed account, or that sends
// anything else, gets one standard log line and is closed; other connections
// go on being served.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace tarvo::helper::exec {

class Client;

// The front's account under the service manager.
inline constexpr const char* kFrontAccount = "tarvo-webapi";

struct ServeOptions {
  // Peers (by user id) whose connections are served.
  std::vector<uid_t> allowed;
  // Operations running at once, over all connections; a request beyond it is
  // answered with an error of kind kBusy. As many as the front's workers, each
  // of which waits for at most one operation: none of them waits behind another.
  std::size_t maxRunning = 256;
  // Bytes of requests held at once (those being received and those whose
  // operations run), over all connections; a request beyond it is answered
  // with kBusy. Twice what the front takes in request bodies at once.
  std::size_t maxHeld = 64 * 1024 * 1024;
  // Connections served at once by serveListener; one more is closed at once.
  std::size_t maxConnections = 16;
  // Where the operations that change the whole system (kWholeSystem) go:
  // under the service manager, the unit of such changes, outside this
  // process's sandbox. nullptr: they run here like the others.
  Client* wholeSystem = nullptr;
};

// Checks a request of one message as serveConnection does before it runs
// anything: the header, a known operation and its arguments, which must use up
// the message. The operation's name, or the reason for refusing it.
Result<std::string_view> checkRequest(std::string_view message);

// root, this process's own user and the front's account where it exists.
std::vector<uid_t> allowedPeers();

// Serves one connection until the peer ends it or breaks the rules; then
// closes it. Operations still running finish, their answers going nowhere.
void serveConnection(Fd sock, const ServeOptions& options);

// Accepts connections on a listening socket and serves each on a thread of its
// own, until the socket is shut down.
void serveListener(int listener, const ServeOptions& options);

// Waits until no operation runs any more (those of connections already gone
// included).
void waitForOperations();

}  // namespace tarvo::helper::exec
