/*
 * Connects the front to the executor and carries requests and their answers over that connection.
 * connectLocked either spawns the executor as a child over a seqpacket pair or connects to a
 * socket path, then starts one reader thread per connection. exchange registers a stack-held
 * Pending under mu_ by request id, sends the fields in parts under sendMu, and waits on answered_
 * until the reader marks that Pending done. The reader appends each message to its matching
 * Pending and completes it on the part without kMore. On any receive, header or matching failure
 * it fails every waiting request and marks the connection dead, so the next exchange connects
 * again.
 */
#include "helper/exec_client.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <unordered_map>

#include "common/seqpacket.hpp"

extern char** environ;

namespace tarvo::helper::exec {

namespace {

// The process-wide client; useExecutor swaps it and hands back the one it replaced.
std::atomic<Client*> current{nullptr};

// One request's state, on the exchanging thread's stack; the reader fills it under the client's
// mutex and sets done last.
struct Pending {
  bool done = false;
  std::uint16_t op = 0;
  std::string body;
  Fd fd;
  std::optional<Error> error;
};

// Starts the executor with its end of the pair as descriptor 3 and nothing else
// open beyond the standard three; in a process group of its own, so that a
// terminal's Ctrl-C reaches the front alone (the executor ends with the
// connection).
Result<pid_t> startChild(const std::string& program, Fd& childEnd) {
  // dup2 onto the same number would keep close-on-exec set.
  if (childEnd.get() <= 3) {
    // Moving the end to 4 or above also keeps it off 0, which the /dev/null open would replace
    // before the dup2 onto 3 runs.
    Fd moved(::fcntl(childEnd.get(), F_DUPFD_CLOEXEC, 4));
    if (!moved) return fail(Error::fromErrno("dup", "", errno));
    childEnd = std::move(moved);
  }
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  ::posix_spawnattr_init(&attr);
  ::posix_spawn_file_actions_init(&actions);
  // The child starts with no signal blocked and these six at their default action, whatever the
  // front ignores or blocks.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD})
    sigaddset(&defaults, sig);
  int rc = ::posix_spawnattr_setflags(
      &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Group 0 makes the child's own pid its group id.
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&attr, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &defaults);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, childEnd.get(), 3);
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 4);
  pid_t pid = -1;
  std::string arg0 = program;
  char* argv[] = {arg0.data(), nullptr};
  // Each step runs only while rc is 0, so the first failing call's code is reported; posix_spawn
  // returns its error rather than setting errno.
  if (rc == 0) rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(Error::fromErrno("fork/exec", program, rc));
  return pid;
}

void reap(pid_t pid) {
  // Only EINTR is retried; any other failure gives up.
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

// Shared by the callers of exchange and its reader thread, so it outlives conn_ being replaced by
// a new connection.
struct Client::Connection {
  Fd sock;
  pid_t child = -1;
  std::mutex sendMu;
  // Under the client's mutex:
  bool alive = true;
  // Entries leave when the reader completes or fails them, or when exchange's own send fails.
  std::unordered_map<std::uint32_t, Pending*> pending;
};

std::string executorProgram() {
  char self[PATH_MAX];
  // readlink does not terminate the string, so n gives its length; on failure the bare program
  // name is used.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "tarvo-webapi-executor";
  return (std::filesystem::path(std::string(self, static_cast<std::size_t>(n))).parent_path() /
          "tarvo-webapi-executor")
      .string();
}

Client::Client(Options options) : options_(std::move(options)) {}

Client::~Client() {
  {
    std::lock_guard lock(mu_);
    // Shutting the socket down makes the reader's receive fail, so its loop ends and the join
    // below returns.
    if (conn_ && conn_->alive) ::shutdown(conn_->sock.get(), SHUT_RDWR);
  }
  if (reader_.joinable()) reader_.join();
}

Status Client::connect() {
  std::lock_guard lock(mu_);
  if (conn_ && conn_->alive) return {};
  return connectLocked();
}

pid_t Client::childPid() {
  std::lock_guard lock(mu_);
  return conn_ ? conn_->child : -1;
}

Status Client::connectLocked() {
  // The reader of a broken connection has marked it so as its last step.
  if (reader_.joinable()) reader_.join();
  auto conn = std::make_shared<Connection>();
  if (!options_.program.empty()) {
    auto ends = seqpacket::pair();
    if (!ends) return fail(Error::wrap("executor: ", std::move(ends.error())));
    auto pid = startChild(options_.program, ends->second);
    if (!pid) return fail(Error::wrap("executor: ", std::move(pid.error())));
    conn->sock = std::move(ends->first);
    conn->child = *pid;
  } else {
    auto sock = seqpacket::connectTo(options_.socketPath);
    if (!sock) return fail(Error::wrap("executor: ", std::move(sock.error())));
    conn->sock = std::move(*sock);
  }
  conn_ = conn;
  reader_ = std::thread([this, conn] { read(conn); });
  return {};
}

Result<Reply> Client::exchange(OpCode op, std::string_view fields) {
  if (fields.size() > kMaxRequest)
    return fail("executor: request longer than " + std::to_string(kMaxRequest) + " bytes",
                ErrorKind::kInvalidInput);
  std::unique_lock lock(mu_);
  if (!conn_ || !conn_->alive) {
    if (Status st = connectLocked(); !st) return fail(st.error());
  }
  std::shared_ptr<Connection> conn = conn_;
  // Ids wrap at 2^32 and skip 0: after 0xFFFFFFFF, nextId_ is 0, so the next request takes 1.
  std::uint32_t id = nextId_++;
  if (id == 0) id = nextId_++;
  Pending pending;
  pending.op = static_cast<std::uint16_t>(op);
  // Registered before sending, so an answer that arrives before the last part is sent still finds
  // its request.
  conn->pending.emplace(id, &pending);
  lock.unlock();

  // The parts of one request go out together, never between those of another.
  constexpr std::size_t kPart = wire::kMaxMessage - wire::kHeaderSize;
  Status sent;
  {
    std::lock_guard sending(conn->sendMu);
    std::size_t at = 0;
    // At least one message goes out, so empty fields still send one header-only message without
    // kMore.
    do {
      // With a part size of 100 and 250 bytes of fields, three messages carry 100, 100 and 50
      // bytes, and only the last lacks kMore.
      const std::size_t n = std::min(kPart, fields.size() - at);
      const bool last = at + n == fields.size();
      wire::Writer w(wire::Header{.flags = last ? std::uint8_t{0} : wire::kMore,
                                  .op = static_cast<std::uint16_t>(op),
                                  .id = id});
      std::string message = w.take();
      message.append(fields.substr(at, n));
      sent = seqpacket::send(conn->sock.get(), message);
      at += n;
    } while (sent && at < fields.size());
  }

  lock.lock();
  // If the reader already failed the request, its reason is reported instead of the send error.
  if (!sent && !pending.done) {
    // The reader fails everything waiting once it sees the end; this request
    // never reached the executor.
    conn->pending.erase(id);
    return fail(Error::wrap("executor: ", std::move(sent.error())));
  }
  // There is no deadline; only the reader sets done.
  answered_.wait(lock, [&] { return pending.done; });
  if (pending.error) return fail(std::move(*pending.error));
  return Reply{std::move(pending.body), std::move(pending.fd)};
}

void Client::read(std::shared_ptr<Connection> conn) {
  Error reason;
  for (;;) {
    auto m = seqpacket::receive(conn->sock.get(), wire::kMaxMessage);
    if (!m) {
      reason = std::move(m.error());
      break;
    }
    wire::Reader r(m->bytes);
    auto h = r.header();
    if (!h) {
      reason = std::move(h.error());
      break;
    }
    std::lock_guard lock(mu_);
    auto it = conn->pending.find(h->id);
    // A mismatch ends the whole connection, failing every request waiting on it.
    if (it == conn->pending.end() || it->second->op != h->op) {
      reason = Error("answer to no request", ErrorKind::kInvalidInput);
      break;
    }
    Pending& p = *it->second;
    // Checked before appending, so the total across all parts never exceeds kMaxAnswer.
    if (p.body.size() + r.left() > kMaxAnswer) {
      reason = Error("answer longer than " + std::to_string(kMaxAnswer) + " bytes",
                     ErrorKind::kInvalidInput);
      break;
    }
    p.body.append(r.rest());
    if (m->fd) {
      if (p.fd) {
        reason = Error("answer with two descriptors", ErrorKind::kInvalidInput);
        break;
      }
      p.fd = std::move(m->fd);
    }
    if ((h->flags & wire::kMore) == 0) {
      p.done = true;
      // Erasing it makes any later part with this id an answer to no request.
      conn->pending.erase(it);
      answered_.notify_all();
    }
  }

  // The executor ends with its connection; a child is reaped before the
  // requests hear of it, so that none is left behind as a zombie.
  ::shutdown(conn->sock.get(), SHUT_RDWR);
  // Blocks until the child exits, which the shutdown above leads to.
  if (conn->child > 0) reap(conn->child);
  std::lock_guard lock(mu_);
  // Set only after reaping; connectLocked joins this thread before it replaces the connection.
  conn->alive = false;
  for (auto& [id, p] : conn->pending) {
    p->error = Error::wrap("executor: ", reason);
    p->done = true;
  }
  conn->pending.clear();
  answered_.notify_all();
}

std::unique_ptr<Client> useExecutor(std::unique_ptr<Client> client) {
  // The caller takes ownership of the client that was in use.
  return std::unique_ptr<Client>(current.exchange(client.release()));
}

Client* executor() {
  return current.load();
}

}  // namespace tarvo::helper::exec
