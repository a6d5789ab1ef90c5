// The front's side of the boundary to the executor: one connection, on which
// any number of requests wait for their answers at once (each carries its own
// id), and exec::perform(), through which the helper functions that touch the
// host have their operation performed.
//
// Started directly (no service manager handing over sockets), the front starts
// the executor program itself as its child over a socket pair; under the
// service manager it connects to the executor's socket. A connection that
// breaks (the executor ended or crashed) fails the requests waiting on it with
// "executor: <reason>" (kConnectionBroken); the next request connects again,
// starting a new child where the front started the last one.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/error.hpp"
#include "common/fd.hpp"
#include "common/wire.hpp"
#include "helper/exec_catalogue.hpp"

namespace tarvo::helper::exec {

// The largest answer accepted, all its parts together.
inline constexpr std::size_t kMaxAnswer = 16 * 1024 * 1024;

// The executor program: next to this process's own executable.
std::string executorProgram();

// What the executor sent back for one request: the fields of its answer and
// the descriptor that came with it.
struct Reply {
  std::string body;
  Fd fd;
};

class Client {
 public:
  struct Options {
    // Started directly: the executor program to start as a child.
    std::string program;
    // Under the service manager: the executor's socket (program is then empty).
    std::string socketPath;
  };

  explicit Client(Options options);
  // Ends the connection and waits for its reader (and child) to end.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects now (starting the child), so that a failure shows at start.
  Status connect();

  // Sends one request (the operation's fields, in as many messages as they
  // need) and waits for its answer. A request beyond kMaxRequest is refused
  // here (kInvalidInput) and never sent.
  Result<Reply> exchange(OpCode op, std::string_view fields);

  // The child started last (-1: none, or connected to a socket).
  pid_t childPid();

  struct Connection;

 private:
  Status connectLocked();
  void read(std::shared_ptr<Connection> conn);

  Options options_;
  std::mutex mu_;
  std::condition_variable answered_;
  std::shared_ptr<Connection> conn_;
  std::thread reader_;
  std::uint32_t nextId_ = 1;
};

// From now on the helper functions have their host operations performed by
// the executor behind `client`. Until then, and in the executor itself, they
// perform them in this process. Called once at start, before serving (tests
// put the one they replaced back; nullptr: perform them here again).
std::unique_ptr<Client> useExecutor(std::unique_ptr<Client> client);
// The client in use, or nullptr.
Client* executor();

// The operation, performed by the executor when one is in use, here otherwise.
// A request is read back here as the executor will read it before it is sent:
// the executor closes the connection of a request it refuses, and with it
// every other request under way, so none that it would refuse ever leaves.
template <class Op>
typename Op::Answer perform(const typename Op::Request& request) {
  using Answer = typename Op::Answer;
  Client* client = executor();
  if (client == nullptr) return Op::run(request);
  const std::string context = "executor: " + std::string(Op::kName) + ": ";
  wire::Writer fields;
  Op::write(fields, request);
  {
    wire::Reader check(fields.bytes());
    auto q = Op::read(check);
    Status whole = q ? check.end() : Status(fail(std::move(q.error())));
    if (!whole) return lostAnswer<Answer>(Error::wrap(context, std::move(whole.error())));
  }
  auto reply = client->exchange(Op::kCode, fields.bytes());
  if (!reply) return lostAnswer<Answer>(std::move(reply.error()));
  wire::Reader r(reply->body);
  Answer answer = readAnswer<Answer>(r, reply->fd);
  if (Status end = r.end(); answer && !end)
    return lostAnswer<Answer>(Error::wrap(context, std::move(end.error())));
  return answer;
}

}  // namespace tarvo::helper::exec
