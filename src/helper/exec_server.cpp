#include "helper/exec_server.hpp"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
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
#include "helper/exec_client.hpp"

namespace tarvo::helper::exec {
namespace {

std::atomic<std::size_t> connections{0};
std::atomic<std::size_t> held{0};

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

template <class Answer>
void sendAnswerOf(Conn& c, std::uint16_t op, std::uint32_t id, const Answer& answer) {
  wire::Writer fields;
  int fd = -1;
  writeAnswer(fields, answer, fd);
  // A front that went away has nobody left to hear the answer.
  (void)sendAnswer(c, op, id, fields.bytes(), fd);
}

// An operation's work gives back the sending of its answer, so that its worker
// frees the operation's place first: a front that acts on an answer at once is
// not refused as busy for the operation that has just ended.
using Send = std::move_only_function<void()>;
using Job = std::move_only_function<Send()>;

// Idle workers kept for the next operations: starting a thread for each one
// costs more than the rest of a short operation's crossing.
constexpr std::size_t kWarmWorkers = 8;

// The workers: operations accepted and not yet ended (`running`, which the
// bound applies to), workers waiting for one (`idle`), and the operations
// handed to them and not yet taken (`jobs`). Never destroyed: idle workers
// still wait on it when the process exits.
struct Workers {
  std::mutex mu;
  std::condition_variable jobReady;
  std::condition_variable ended;
  std::size_t running = 0;
  std::size_t sending = 0;  // ended, their answers on their way
  std::size_t idle = 0;
  std::deque<Job> jobs;
};
Workers& workers = *new Workers;

// One worker: runs its first job, then waits for more while few others do.
void work(Job job) {
  Workers& w = workers;
  for (;;) {
    Send send = job();
    job = nullptr;
    {
      std::lock_guard lock(w.mu);
      --w.running;
      ++w.sending;
    }
    send();
    send = nullptr;  // what it holds (the connection) goes with it
    std::unique_lock lock(w.mu);
    if (--w.sending == 0 && w.running == 0) w.ended.notify_all();
    if (w.idle >= kWarmWorkers) return;
    ++w.idle;
    w.jobReady.wait(lock, [&] { return !w.jobs.empty(); });
    --w.idle;
    job = std::move(w.jobs.front());
    w.jobs.pop_front();
  }
}

// The request's operation performed here, its answer sent back.
template <class Op>
Job runHere(typename Op::Request request, std::shared_ptr<Conn> conn, std::uint32_t id) {
  return [conn = std::move(conn), id, req = std::move(request)]() mutable -> Send {
    return [conn = std::move(conn), id, answer = Op::run(req)] {
      sendAnswerOf(*conn, static_cast<std::uint16_t>(Op::kCode), id, answer);
    };
  };
}

// The request handed on as it came (it has been checked here) to the unit of
// whole-system changes, whose answer goes back as it comes.
template <class Op>
Job handOn(std::string fields, Client* to, std::shared_ptr<Conn> conn, std::uint32_t id) {
  return [conn = std::move(conn), id, to, fields = std::move(fields)]() mutable -> Send {
    return [conn = std::move(conn), id, reply = to->exchange(Op::kCode, fields)] {
      constexpr auto op = static_cast<std::uint16_t>(Op::kCode);
      if (!reply)
        return sendAnswerOf(*conn, op, id, lostAnswer<typename Op::Answer>(reply.error()));
      (void)sendAnswer(*conn, op, id, reply->body, reply->fd.get());
    };
  };
}

template <class Op>
Result<Job> prepareOne(std::string_view fields, const std::shared_ptr<Conn>& conn, std::uint32_t id,
                       Client* wholeSystem) {
  wire::Reader r(fields);
  auto request = Op::read(r);
  if (!request) return fail(Error::wrap(std::string(Op::kName) + ": ", std::move(request.error())));
  if (Status end = r.end(); !end)
    return fail(Error::wrap(std::string(Op::kName) + ": ", std::move(end.error())));
  if constexpr (WholeSystem<Op>) {
    if (wholeSystem != nullptr) return handOn<Op>(std::string(fields), wholeSystem, conn, id);
  }
  return runHere<Op>(std::move(*request), conn, id);
}

struct Prepared {
  Job job;
  std::string_view name;
};

// The request's operation with its arguments read and checked, ready to run
// (for `conn`), or the reason for refusing it.
Result<Prepared> prepare(const wire::Header& h, std::string_view fields,
                         const std::shared_ptr<Conn>& conn, Client* wholeSystem) {
  Result<Prepared> out =
      fail("unknown operation " + std::to_string(h.op), ErrorKind::kInvalidInput);
  std::apply(
      [&](auto... ops) {
        auto one = [&]<class Op>(Op) {
          if (h.op != static_cast<std::uint16_t>(Op::kCode)) return false;
          auto job = prepareOne<Op>(fields, conn, h.id, wholeSystem);
          if (job) {
            out = Prepared{std::move(*job), Op::kName};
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

Result<wire::Header> requestHeader(wire::Reader& r) {
  auto h = r.header();
  if (!h) return fail(h.error());
  if ((h->flags & ~wire::kMore) != 0)
    return fail("flags " + std::to_string(h->flags) + " on a request", ErrorKind::kInvalidInput);
  return h;
}

void answerBusy(Conn& c, std::uint16_t op, std::uint32_t id, std::string text) {
  sendAnswerOf(c, op, id, Status(fail(std::move(text), ErrorKind::kBusy)));
}

// Runs the job on an idle worker or a new one, or answers at once that too
// many run. `bytes` of request stay counted as held until it has run.
void start(Job job, const std::shared_ptr<Conn>& conn, const wire::Header& h, std::size_t bytes,
           const ServeOptions& options) {
  Job counted = [job = std::move(job), bytes]() mutable -> Send {
    Send send = job();
    held -= bytes;
    return send;
  };
  Workers& w = workers;
  {
    std::lock_guard lock(w.mu);
    if (w.running >= options.maxRunning) {
      held -= bytes;
      return answerBusy(
          *conn, h.op, h.id,
          "executor busy: " + std::to_string(options.maxRunning) + " operations running");
    }
    ++w.running;
    if (w.idle > w.jobs.size()) {
      w.jobs.push_back(std::move(counted));
      w.jobReady.notify_one();
      return;
    }
  }
  try {
    std::thread(work, std::move(counted)).detach();
  } catch (const std::system_error&) {
    held -= bytes;
    {
      std::lock_guard lock(w.mu);
      if (--w.running == 0 && w.sending == 0) w.ended.notify_all();
    }
    answerBusy(*conn, h.op, h.id, "executor busy: no thread for the operation");
  }
}

// A request being received in parts.
struct Partial {
  bool open = false;
  wire::Header header;
  std::string fields;
  std::size_t bytes = 0;  // received so far, also when not kept
  bool kept = true;       // false once over the bound of bytes held
};

}  // namespace

Result<std::string_view> checkRequest(std::string_view message) {
  wire::Reader r(message);
  auto h = requestHeader(r);
  if (!h) return fail(h.error());
  if ((h->flags & wire::kMore) != 0)
    return fail("a request's first part alone", ErrorKind::kInvalidInput);
  auto prepared = prepare(*h, r.rest(), nullptr, nullptr);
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
  Partial partial;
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
    wire::Reader r(m->bytes);
    auto h = requestHeader(r);
    if (!h) {
      refuse(h.error().message());
      break;
    }
    if (partial.open && (h->op != partial.header.op || h->id != partial.header.id)) {
      refuse("a part of request " + std::to_string(h->id) + " within request " +
             std::to_string(partial.header.id));
      break;
    }
    if (!partial.open) {
      partial = Partial{};
      partial.open = true;
      partial.header = *h;
    }
    const std::string_view part = r.rest();
    partial.bytes += part.size();
    if (partial.bytes > kMaxRequest) {
      refuse("request longer than " + std::to_string(kMaxRequest) + " bytes");
      break;
    }
    if (partial.kept) {
      if (held.fetch_add(part.size()) + part.size() > options.maxHeld) {
        held -= part.size() + partial.fields.size();
        partial.fields = std::string();
        partial.kept = false;
      } else {
        partial.fields.append(part);
      }
    }
    if ((h->flags & wire::kMore) != 0) continue;

    Partial whole = std::move(partial);
    partial = Partial{};
    if (!whole.kept) {
      answerBusy(*conn, whole.header.op, whole.header.id,
                 "executor busy: " + std::to_string(options.maxHeld) + " bytes of requests held");
      continue;
    }
    auto prepared = prepare(whole.header, whole.fields, conn, options.wholeSystem);
    if (!prepared) {
      held -= whole.fields.size();
      refuse(prepared.error().message());
      break;
    }
    start(std::move(prepared->job), conn, whole.header, whole.fields.size(), options);
  }
  if (partial.kept) held -= partial.fields.size();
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

void waitForOperations() {
  Workers& w = workers;
  std::unique_lock lock(w.mu);
  w.ended.wait(lock, [&] { return w.running == 0 && w.sending == 0; });
}

}  // namespace tarvo::helper::exec
