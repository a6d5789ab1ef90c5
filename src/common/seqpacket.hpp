// Unix sockets of kind SOCK_SEQPACKET between the service's front and its
// executor: the kernel keeps message boundaries, so one send is one receive;
// a message may carry one open descriptor (SCM_RIGHTS); the peer's process,
// user and group come from the kernel (SO_PEERCRED), not from anything it says.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/fd.hpp"

namespace tarvo::seqpacket {

struct Pair {
  Fd first;
  Fd second;
};

// A connected pair, both ends close-on-exec.
Result<Pair> pair();

// A connection to the listening socket at `path`. Failures read
// "connect <path>: <system's text>".
Result<Fd> connectTo(const std::string& path);

// A listening socket bound at `path` (an existing socket file there is
// replaced), mode as the umask leaves it.
Result<Fd> listenAt(const std::string& path, int backlog = 16);

// Sends one message whole, with `passFd` attached when it is not -1. Never
// raises SIGPIPE: a closed peer fails with kConnectionBroken. A message must
// not be empty (an empty one cannot be told from the end of the connection).
Status send(int sock, std::string_view bytes, int passFd = -1);

struct Message {
  std::string bytes;
  Fd fd;  // the descriptor that came with it, if any
};

// Receives one message of at most `max` bytes, with at most one descriptor.
// Failures: "connection closed" (kConnectionBroken) at the peer's end or reset;
// "message longer than N bytes" and "more than one descriptor" (kInvalidInput:
// the message is gone, and every descriptor that came with it closed);
// "receive: <system's text>" otherwise.
Result<Message> receive(int sock, std::size_t max);

struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Who is at the other end, as the kernel recorded it when the connection was
// made.
Result<Peer> peer(int sock);

// The path a Unix socket is bound to ("" for one of a pair).
std::string boundPath(int sock);

// True when `fd` is a socket of this kind; `listening` tells whether it
// accepts connections rather than being one.
bool isSeqpacket(int fd, bool* listening = nullptr);

}  // namespace tarvo::seqpacket
