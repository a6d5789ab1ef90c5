#include "helper/exec_server.hpp"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>

#include "common/log.hpp"
#include "common/seqpacket.hpp"
#include "common/wire.hpp"
#include "helper/exec_catalogue.hpp"

namespace tarvo::helper::exec {
namespace {

std::atomic<std::size_t> running{0};
std::atomic<std::size_t> connections{0};

struct Conn {
  Fd sock;
  seqpacket::Peer peer;
  std::mutex sendMu;
};

std::string who(const seqpacket::Peer& p) {
  return "pid " + std::to_string(p.pid) + " (uid " + std::to_string(p.uid) + ", gid " +
         std::to_string(p.gid) + ")";
}

// Sends an answer's fields in as many messages as they need, the descriptor
// with the last one; the messages of one answer are never interleaved with
// those of another.
Status sendAnswer(Conn& c, std::uint16_t op, std::uint32_t id, std::string_view body, int fd) {
  constexpr std::size_t kPart = wire::kMaxMessage - wire::kHeaderSize;
  std::lock_guard lock(c.sendMu);
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(kPart, body.size() - at);
    const bool last = at + n == body.size();
    wire::Writer w(wire::Header{.flags = last ? std::uint8_t{0} : wire::kMore, .op = op, .id = id});
    std::string message = w.take();
    message.append(body.substr(at, n));
    if (Status st = seqpacket::send(c.sock.get(), message, last ? fd : -1); !st) return st;
    at += n;
  } while (at < body.size());
  return {};
}

using Job = std::function<void()>;

template <class Op>
Result<Job> prepareOne(wire::Reader& r, const std::shared_ptr<Conn>& conn, std::uint32_t id) {
  auto request = Op::read(r);
  if (!request) return fail(Error::wrap(std::string(Op::kName) + ": ", std::move(request.error())));
  if (Status end = r.end(); !end)
    return fail(Error::wrap(std::string(Op::kName) + ": ", std::move(end.error())));
  return Job([conn, id, req = *request] {
    const auto answer = Op::run(req);
    wire::Writer fields;
    int fd = -1;
    writeAnswer(fields, answer, fd);
    // A front that went away has nobody left to hear the answer.
    (void)sendAnswer(*conn, static_cast<std::uint16_t>(Op::kCode), id, fields.bytes(), fd);
  });
}

struct Prepared {
  Job job;
  std::uint16_t op = 0;
  std::uint32_t id = 0;
  std::string_view name;
};

// The request's operation with its arguments read and checked, ready to run
// (for `conn`), or the reason for refusing it.
Result<Prepared> prepare(std::string_view message, const std::shared_ptr<Conn>& conn) {
  wire::Reader r(message);
  auto h = r.header();
  if (!h) return fail(h.error());
  if (h->flags != 0)
    return fail("flags " + std::to_string(h->flags) + " on a request", ErrorKind::kInvalidInput);
  Result<Prepared> out =
      fail("unknown operation " + std::to_string(h->op), ErrorKind::kInvalidInput);
  std::apply(
      [&](auto... ops) {
        auto one = [&]<class Op>(Op) {
          if (h->op != static_cast<std::uint16_t>(Op::kCode)) return false;
          auto job = prepareOne<Op>(r, conn, h->id);
          if (job) {
            out = Prepared{std::move(*job), h->op, h->id, Op::kName};
          } else {
            out = fail(std::move(job.error()));
          }
          return true;
        };
        (void)(one(ops) || ...);
      },
      Operations{});
  return out;
}

// Runs the job on a thread of its own, or answers at once that too many run.
void start(Job job, const std::shared_ptr<Conn>& conn, std::uint16_t op, std::uint32_t id,
           const ServeOptions& options) {
  auto busy = [&] {
    wire::Writer fields;
    int fd = -1;
    writeAnswer(
        fields,
        Status(fail("executor busy: " + std::to_string(options.maxRunning) + " operations running",
                    ErrorKind::kBusy)),
        fd);
    (void)sendAnswer(*conn, op, id, fields.bytes(), fd);
  };
  if (running.fetch_add(1) >= options.maxRunning) {
    running.fetch_sub(1);
    return busy();
  }
  try {
    std::thread([job = std::move(job)] {
      job();
      running.fetch_sub(1);
    }).detach();
  } catch (const std::system_error&) {
    running.fetch_sub(1);
    busy();
  }
}

}  // namespace

Result<std::string_view> checkRequest(std::string_view message) {
  auto prepared = prepare(message, nullptr);
  if (!prepared) return fail(prepared.error());
  return prepared->name;
}

std::vector<uid_t> allowedPeers() {
  std::vector<uid_t> uids{0, ::getuid()};
  passwd pw{};
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwnam_r(kFrontAccount, &pw, buf, sizeof buf, &found) == 0 && found != nullptr)
    uids.push_back(found->pw_uid);
  return uids;
}

void serveConnection(Fd sock, const ServeOptions& options) {
  auto peer = seqpacket::peer(sock.get());
  if (!peer) {
    log::line("executor: refused a connection: " + peer.error().message());
    return;
  }
  if (std::find(options.allowed.begin(), options.allowed.end(), peer->uid) ==
      options.allowed.end()) {
    log::line("executor: refused " + who(*peer) + ": not the service's account; connection closed");
    return;
  }
  auto conn = std::make_shared<Conn>();
  conn->sock = std::move(sock);
  conn->peer = *peer;

  auto refuse = [&](std::string_view why) {
    log::line("executor: refused a message from " + who(conn->peer) + ": " + std::string(why) +
              "; connection closed");
  };
  for (;;) {
    auto m = seqpacket::receive(conn->sock.get(), wire::kMaxMessage);
    if (!m) {
      if (!m.error().is(ErrorKind::kConnectionBroken)) refuse(m.error().message());
      break;
    }
    if (m->fd) {
      refuse("a descriptor came with it");
      break;
    }
    auto prepared = prepare(m->bytes, conn);
    if (!prepared) {
      refuse(prepared.error().message());
      break;
    }
    start(std::move(prepared->job), conn, prepared->op, prepared->id, options);
  }
  // Operations still running hold the connection until they end; their
  // answers fail from now on.
  ::shutdown(conn->sock.get(), SHUT_RDWR);
}

void serveListener(int listener, const ServeOptions& options) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINVAL || errno == EBADF || errno == ENOTSOCK) return;  // shut down
      // Out of descriptors or memory, or a connection that went before it was
      // taken: look again shortly rather than spin.
      if (errno != EINTR && errno != ECONNABORTED) ::poll(nullptr, 0, 100);
      continue;
    }
    Fd conn(fd);
    if (connections.fetch_add(1) >= options.maxConnections) {
      connections.fetch_sub(1);
      log::line("executor: refused a connection: " + std::to_string(options.maxConnections) +
                " connections open");
      continue;
    }
    try {
      std::thread([c = std::move(conn), options]() mutable {
        serveConnection(std::move(c), options);
        connections.fetch_sub(1);
      }).detach();
    } catch (const std::system_error&) {
      connections.fetch_sub(1);
    }
  }
}

}  // namespace tarvo::helper::exec
