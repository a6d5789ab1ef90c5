// The server's event loops: connections, network threads, the accept loop and
// the server's life. The only file that includes Asio's event loop, sockets and
// timers (Beast's parser, in request_reader, brings Asio's buffer types and no
// more); whatever needs no event loop lives apart, tested with bytes and threads
// alone: the answer's head (response_head), the request's framing and its
// refusals (request_reader), who may hold a connection (admission), the memory of
// bodies (bodyBudget), the window of a streamed answer (stream_window) and the
// worker lanes (worker_pool).
//
// Asio's reactor tells when a socket can be read or written and its timers pace
// the deadlines; the reads and writes themselves are non-blocking calls of the
// connection's Transport, plain system calls over TCP, so that a file body goes
// out with sendfile(2) and resumes where the socket took no more.
//
// Threads: one network thread per core, each with its own event loop and its own
// connections, so that a connection is only ever touched by one of them. The
// first also accepts and hands each new connection to the next loop in turn.
// Handlers that may block run on the worker pool; their answer goes back to the
// connection's own loop to be written.
#include "router/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/error.hpp>

#include "common/log.hpp"
#include "common/text.hpp"
#include "router/admission.hpp"
#include "router/body_budget.hpp"
#include "router/chain.hpp"
#include "router/request_log.hpp"
#include "router/request_reader.hpp"
#include "router/response_head.hpp"
#include "router/stream_window.hpp"
#include "router/tls_redirect.hpp"
#include "router/worker_pool.hpp"

namespace tarvo::router {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using Executor = net::io_context::executor_type;
using Socket = net::basic_stream_socket<tcp, Executor>;
using Acceptor = net::basic_socket_acceptor<tcp, Executor>;
using Timer = net::basic_waitable_timer<Clock, net::wait_traits<Clock>, Executor>;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// Room for a request head (the head limit is below it) and what follows it.
constexpr std::size_t kReadBuffer = 16 * 1024;
// Read buffers kept per network thread for the next request.
constexpr std::size_t kSpareBuffers = 16;
// After an answer that closes the connection, unread request bytes are drained
// for this long (and up to this much), so that the kernel does not reset the
// connection before the client has read the answer.
constexpr auto kLinger = 500ms;
constexpr std::size_t kLingerBytes = 256 * 1024;
// Without a limit of its own the connection limit is three quarters of the
// open-files limit, the rest left for the files being sent, logs, commands and
// the store; and no more than kMaxConnections.
constexpr std::size_t kMaxConnections = 16384;
// After a burst of bodies that took at least this much, free memory goes back
// to the system once the last of them is gone; so it does after a handler that
// built an answer of this size.
constexpr std::uint64_t kTrimAfter = 1024 * 1024;

std::string errnoText(std::string_view op, int err) {
  return ascii::lower(std::string(op) + ": " + std::system_category().message(err));
}

void blockSigpipe() {
  // Writes to a peer that went away must fail with EPIPE, not end the process.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

std::string peerAddress(const tcp::endpoint& ep) {
  char text[INET6_ADDRSTRLEN] = "";
  const sockaddr* sa = ep.data();
  if (sa->sa_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
  return text;
}

class Connection;

// A descriptor the loop waits on for a live body, until its handle is let go.
struct FdWatch {
  net::posix::basic_stream_descriptor<Executor> descriptor;
  std::function<void()> ready;
  FdWatch(net::io_context& ioc, int fd, std::function<void()> r)
      : descriptor(ioc), ready(std::move(r)) {
    ErrorCode ignored;
    descriptor.assign(fd, ignored);
  }
  // The descriptor is the body's: given back, not closed.
  ~FdWatch() { (void)descriptor.release(); }
};

void armWatch(const std::weak_ptr<FdWatch>& weak) {
  auto w = weak.lock();
  if (!w) return;
  w->descriptor.async_wait(net::posix::descriptor_base::wait_read, [weak](const ErrorCode& ec) {
    auto w = weak.lock();
    if (!w || ec) return;
    w->ready();
    w.reset();  // `ready` may have let the watch go
    armWatch(weak);
  });
}

struct IoThread final : http::LiveLoop {
  net::io_context ioc{1};
  WorkerPool* general = nullptr;  // where live bodies offload their waiting work
  net::executor_work_guard<Executor> guard{ioc.get_executor()};
  Timer ticker{ioc};
  std::chrono::milliseconds tick{250};
  bool ticking = false;
  // Counts the callbacks the loop has run: two reads in the same turn saw no
  // event of the loop in between.
  std::uint64_t turn = 0;
  Connection* first = nullptr;  // every open connection of this thread
  std::vector<std::unique_ptr<char[]>> spare;

  std::unique_ptr<char[]> takeBuffer() {
    if (spare.empty()) return std::unique_ptr<char[]>(new char[kReadBuffer]);
    std::unique_ptr<char[]> b = std::move(spare.back());
    spare.pop_back();
    return b;
  }
  void giveBuffer(std::unique_ptr<char[]> b) {
    if (b && spare.size() < kSpareBuffers) spare.push_back(std::move(b));
  }
  std::shared_ptr<void> watch(int fd, std::function<void()> ready) override {
    auto w = std::make_shared<FdWatch>(ioc, fd, std::move(ready));
    armWatch(w);
    return w;
  }
  void offload(std::function<void()> work, std::function<void()> then) override {
    general->submit([this, work = std::move(work), then = std::move(then)]() mutable {
      work();
      net::post(ioc, std::move(then));
    });
  }

  void link(Connection* c);
  void unlink(Connection* c);
  void startTicking();
  void onTick();
  void closeAll();
};

}  // namespace

struct Server::Shared {
  Router router;
  ServerOptions options;
  bool colour = false;
  std::size_t maxConnections = 0;
  std::atomic<bool> stopping{false};

  std::unique_ptr<Admission> admission;
  std::unique_ptr<BodyBudget> budget;

  // One listening socket with its accept loop (on the first network thread).
  struct Listener {
    std::unique_ptr<Acceptor> acceptor;
    std::unique_ptr<Timer> pause;
    std::chrono::milliseconds backoff{0};
    bool secure = false;
    std::uint16_t port = 0;
  };

  // Declared in the order of their end: the workers first (they post to the
  // loops), then the listeners, then the loops.
  std::vector<std::unique_ptr<IoThread>> threads;
  std::vector<std::unique_ptr<Listener>> listeners;
  std::uint16_t tlsPort = 0;
  std::size_t nextThread = 0;
  std::array<std::unique_ptr<WorkerPool>, kLanes> pools;
};

namespace {

// One piece of an answer on its way out: text, or a range of a file.
struct Segment {
  std::string_view text;
  int file = -1;
  off_t offset = 0;
  std::uint64_t length = 0;
};

// What a connection reads and writes through: over plain TCP the socket itself
// (TcpTransport). Every call does what it can at once and never blocks; when it
// can do nothing it names what to wait for, and the connection waits for that
// on the socket underneath, which it also closes and times out. An encrypted
// stream over the same socket fits the same place, with no second copy of the
// connection: it may need the socket readable to write or writable to read,
// agrees on its keys within its first receive(), may hold decrypted bytes back
// (a short read then is not `drained`), and sends a file's ranges by reading
// them first.
class Transport {
 public:
  enum class Wait { kNone, kRead, kWrite };
  // The outcome of one call. Nothing moved, no wait and no error: the peer has
  // ended its side (receive), or the file ended early (sendFile).
  struct Io {
    std::size_t bytes = 0;    // moved
    Wait wait = Wait::kNone;  // nothing moved: try again once the socket is ready for this
    int error = 0;            // failed: the errno value
    bool drained = false;     // receive: nothing more waits to be read now
  };

  virtual ~Transport() = default;
  // The TCP socket underneath.
  virtual Socket& socket() = 0;
  // False while the stream still agrees on its keys (nothing can be read yet).
  virtual bool ready() const { return true; }
  // The stream is encrypted.
  virtual bool secure() const { return false; }
  virtual Io receive(char* into, std::size_t room) = 0;
  // `more`: a file range follows at once (the pieces need not go out alone).
  virtual Io send(const iovec* pieces, std::size_t count, bool more) = 0;
  // Sends up to `length` bytes of `file` from `offset`, which moves on.
  virtual Io sendFile(int file, off_t& offset, std::size_t length) = 0;
  // Ends the sending side once what was sent has gone.
  virtual void shutdownSend() = 0;
};

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(Socket socket) : socket_(std::move(socket)) {}

  Socket& socket() override { return socket_; }

  Io receive(char* into, std::size_t room) override {
    for (;;) {
      ssize_t n = ::recv(socket_.native_handle(), into, room, 0);
      if (n > 0) {
        const auto got = static_cast<std::size_t>(n);
        return Io{.bytes = got, .drained = got < room};
      }
      if (n == 0) return Io{};
      if (errno != EINTR) return stopped(errno, Wait::kRead);
    }
  }

  Io send(const iovec* pieces, std::size_t count, bool more) override {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(pieces);
    msg.msg_iovlen = count;
    for (;;) {
      ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
      if (n >= 0) return Io{.bytes = static_cast<std::size_t>(n)};
      if (errno != EINTR) return stopped(errno, Wait::kWrite);
    }
  }

  Io sendFile(int file, off_t& offset, std::size_t length) override {
    for (;;) {
      ssize_t n = ::sendfile(socket_.native_handle(), file, &offset, length);
      if (n >= 0) return Io{.bytes = static_cast<std::size_t>(n)};
      if (errno != EINTR) return stopped(errno, Wait::kWrite);
    }
  }

  void shutdownSend() override {
    ErrorCode ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
  }

 private:
  static Io stopped(int err, Wait wait) {
    if (err == EAGAIN || err == EWOULDBLOCK) return Io{.wait = wait};
    return Io{.error = err};
  }

  Socket socket_;
};

// TLS with OpenSSL straight over the non-blocking socket: each call is one
// SSL_* call that does what it can and reports what it waits for, which is
// exactly what the connection's loop asks of a Transport (a stream object with
// operations of its own would run a second loop beside it). The handshake runs
// within the first receive() calls. Writes go out as whole records: the pieces
// are gathered into one record first, and a record OpenSSL could not write is
// offered again unchanged, as it must be. With the kernel's TLS, files go out
// with sendfile(2); without, read into the record first.
class TlsTransport final : public Transport {
 public:
  TlsTransport(Socket socket, SSL* ssl) : socket_(std::move(socket)), ssl_(ssl) {
    SSL_set_fd(ssl_, socket_.native_handle());
    SSL_set_accept_state(ssl_);
  }
  ~TlsTransport() override {
    // A sound session stays in the cache for resumption, however the
    // connection ended (OpenSSL drops the session of a stream freed without
    // its close alert, taking it for a broken one).
    if (established_ && !broken_) SSL_set_shutdown(ssl_, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(ssl_);
  }

  Socket& socket() override { return socket_; }
  bool ready() const override { return established_; }
  bool secure() const override { return true; }

  Io receive(char* into, std::size_t room) override {
    if (broken_) return Io{.error = EPROTO};
    ERR_clear_error();
    if (!established_) {
      const int r = SSL_do_handshake(ssl_);
      if (r != 1) return failed(r);
      established_ = true;
      kernelSend_ = BIO_get_ktls_send(SSL_get_wbio(ssl_)) != 0;
    }
    const int n = SSL_read(ssl_, into, static_cast<int>(std::min<std::size_t>(room, INT_MAX)));
    // Never `drained`: the socket may still hold records OpenSSL has not read.
    if (n > 0) return Io{.bytes = static_cast<std::size_t>(n)};
    return failed(n);
  }

  Io send(const iovec* pieces, std::size_t count, bool) override {
    if (staged_.empty()) {
      for (std::size_t i = 0; i < count && staged_.size() < kRecord; ++i) {
        const std::size_t take = std::min(pieces[i].iov_len, kRecord - staged_.size());
        staged_.append(static_cast<const char*>(pieces[i].iov_base), take);
      }
    }
    return writeStaged(nullptr);
  }

  Io sendFile(int file, off_t& offset, std::size_t length) override {
    if (broken_) return Io{.error = EPROTO};
    if (kernelSend_ && staged_.empty()) {
      ERR_clear_error();
      const ossl_ssize_t n = SSL_sendfile(ssl_, file, offset, length, 0);
      if (n > 0) {
        offset += n;
        return Io{.bytes = static_cast<std::size_t>(n)};
      }
      if (n == 0) return Io{};
      return failed(static_cast<int>(n));
    }
    if (staged_.empty()) {
      // Two records' worth per read: one read and one call for both.
      ssize_t n = 0;
      int err = 0;
      staged_.resize_and_overwrite(std::min(length, 2 * kRecord), [&](char* p, std::size_t room) {
        do {
          n = ::pread(file, p, room, offset);
        } while (n < 0 && errno == EINTR);
        if (n < 0) err = errno;
        return n > 0 ? static_cast<std::size_t>(n) : 0;
      });
      if (n <= 0) return n == 0 ? Io{} : Io{.error = err};
    }
    return writeStaged(&offset);
  }

  void shutdownSend() override {
    // The close alert, when the stream is still sound; then the socket's end.
    if (established_ && !broken_) {
      ERR_clear_error();
      (void)SSL_shutdown(ssl_);
    }
    ErrorCode ignored;
    socket_.shutdown(Socket::shutdown_send, ignored);
  }

 private:
  // One TLS record's worth of plain text.
  static constexpr std::size_t kRecord = 16 * 1024;

  // Writes the staged bytes (as much as OpenSSL takes: whole records); the
  // file's offset moves by what went.
  Io writeStaged(off_t* offset) {
    if (broken_) return Io{.error = EPROTO};
    ERR_clear_error();
    const int n = SSL_write(ssl_, staged_.data(), static_cast<int>(staged_.size()));
    if (n <= 0) return failed(n);
    staged_.erase(0, static_cast<std::size_t>(n));
    if (offset != nullptr) *offset += n;
    return Io{.bytes = static_cast<std::size_t>(n)};
  }

  Io failed(int r) {
    const int err = errno;
    switch (SSL_get_error(ssl_, r)) {
      case SSL_ERROR_WANT_READ:
        return Io{.wait = Wait::kRead};
      case SSL_ERROR_WANT_WRITE:
        return Io{.wait = Wait::kWrite};
      case SSL_ERROR_ZERO_RETURN:
        return Io{};  // the peer's close alert: its end of the stream
      case SSL_ERROR_SYSCALL:
        broken_ = true;
        ERR_clear_error();
        // The peer closed the socket without the alert: an end all the same.
        return err == 0 ? Io{} : Io{.error = err};
      default:
        broken_ = true;
        ERR_clear_error();
        return Io{.error = EPROTO};
    }
  }

  Socket socket_;
  SSL* ssl_;
  bool established_ = false;
  bool broken_ = false;
  bool kernelSend_ = false;
  std::string staged_;
};

class Connection final : public std::enable_shared_from_this<Connection>,
                         public Admission::Slot,
                         private BodyMemory {
 public:
  Connection(Server::Shared& shared, IoThread& thread, std::unique_ptr<Transport> transport,
             std::string peer)
      : shared_(shared),
        thread_(thread),
        transport_(std::move(transport)),
        peer_(std::move(peer)) {}
  ~Connection();

  // Set up by the acceptor before the connection moves to its loop.
  void prepareSocket() {
    ErrorCode ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    socket().native_non_blocking(true, ignored);
  }
  void start();
  // Chosen to make room for a new client (from any thread; runs on its own).
  static bool evict(Admission::Slot& slot);
  // The deadline of whatever the connection waits for now; max() for none.
  Clock::time_point deadline() const;
  // The deadline has passed: whatever is pending ends as timed out.
  void expire();
  void close();

  // For the streamed answers (from the connection's own thread).
  void streamKick();
  // For a live body: pull what it has now (from the connection's own thread).
  void liveKick();

  Connection* prev = nullptr;
  Connection* next = nullptr;

 private:
  enum class State {
    kIdle,     // waiting for the first byte of a request
    kHead,     // reading a head
    kBody,     // reading a body
    kHandler,  // the handler runs (on a worker, or streams from there)
    kWriting,  // writing an answer or the interim 100 Continue
    kLive,     // a live body waits for more of its source
    kLinger,   // the answer has gone and the connection is closing
    kClosed,
  };
  enum class After { kContinue, kAnswer, kRefusal, kStream, kLive };
  enum class Recv { kGot, kWait, kEnd, kFail, kFull };

  Socket& socket() { return transport_->socket(); }
  ChainContext context() const { return ChainContext{shared_.options.reportFd, version_}; }

  void drive();
  Recv receive();
  bool step();
  bool onHead();
  void onBody();
  void runOnWorker();
  void finishRequest(Disposition d);
  void nextRequest();
  void refuse(unsigned status);
  void startWrite(After after);
  void pump();
  void writeDone();
  void writeFailed(int err);
  // Waits until the socket is ready for `what` (plain TCP: readable to read on,
  // writable to write on), then reads or writes on.
  void waitToRead(Transport::Wait what = Transport::Wait::kRead);
  void waitToWrite(Transport::Wait what = Transport::Wait::kWrite);
  void linger();
  void drainSome();
  void log();
  void startLive();
  void liveListen();
  bool takeBody(std::uint64_t n) override;
  void releaseBody();
  std::uint64_t bodyLimit() const;

  Server::Shared& shared_;
  IoThread& thread_;
  std::unique_ptr<Transport> transport_;
  std::string peer_;
  State state_ = State::kIdle;
  bool expired_ = false;
  bool handshaking_ = false;  // the transport still agrees on its keys
  bool waiting_ = false;      // an async wait is pending
  bool onWorker_ = false;     // the handler runs on a worker with req_ and res_
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point bodyStart_{};
  std::uint64_t bodyReceived_ = 0;
  std::size_t lingered_ = 0;

  std::unique_ptr<char[]> buf_;
  std::size_t begin_ = 0, end_ = 0;
  bool needMore_ = false;
  Transport::Wait readWait_ = Transport::Wait::kRead;  // what the last receive() waits for
  std::uint64_t drainedTurn_ = ~std::uint64_t{0};      // the turn in which a read found no more
  std::optional<RequestReader> parser_;

  // The request in progress.
  http::Request req_;
  http::Response res_;
  HeadOutcome head_;
  Disposition disposition_ = Disposition::kAnswer;
  Clock::time_point start_{};
  unsigned version_ = 11;
  bool keep_ = true;
  std::uint64_t reserved_ = 0;  // bytes of the body budget held for req_.body
  std::shared_ptr<StreamWindow> stream_;
  std::shared_ptr<http::LiveBody> live_;
  bool liveDone_ = false;  // the live body has said its last
  std::string liveFrame_;

  // The answer on its way out.
  std::string out_;
  std::vector<Segment> segments_;
  std::size_t segment_ = 0;
  After after_ = After::kAnswer;
};

Connection::~Connection() {
  releaseBody();
  shared_.admission->release(*this, peer_);
}

bool Connection::evict(Admission::Slot& slot) {
  auto& c = static_cast<Connection&>(slot);
  std::shared_ptr<Connection> self = c.weak_from_this().lock();
  if (!self) return false;
  net::post(c.thread_.ioc, [self] {
    ++self->thread_.turn;
    self->close();
  });
  return true;
}

bool Connection::takeBody(std::uint64_t n) {
  return shared_.budget->take(peer_, n);
}

void Connection::start() {
  ++thread_.turn;
  thread_.link(this);
  state_ = State::kIdle;
  // An encrypted connection must have its keys within the handshake's time,
  // however it trickles its bytes.
  handshaking_ = !transport_->ready();
  deadline_ = Clock::now() +
              (handshaking_ ? shared_.options.handshakeTimeout : shared_.options.idleTimeout);
  drive();
}

Clock::time_point Connection::deadline() const {
  if (state_ != State::kBody) return deadline_;
  // Progress on every read, and the body as a whole at the minimum rate.
  const auto& o = shared_.options;
  auto progress = deadline_;
  auto rate = bodyStart_ + o.ioTimeout +
              std::chrono::milliseconds(bodyReceived_ * 1000 / std::max(o.minBodyRate, 1u));
  return std::min(progress, rate);
}

void Connection::expire() {
  if (state_ == State::kClosed) return;
  expired_ = true;
  deadline_ = Clock::time_point::max();
  if (state_ == State::kLinger) return close();
  ErrorCode ignored;
  socket().cancel(ignored);
  if (!waiting_) close();
}

void Connection::close() {
  if (state_ == State::kClosed) return;
  state_ = State::kClosed;
  thread_.unlink(this);
  if (stream_) stream_->breakOff("connection closed");
  if (live_) {
    live_->end();
    live_.reset();
  }
  ErrorCode ignored;
  socket().close(ignored);
  thread_.giveBuffer(std::move(buf_));
  parser_.reset();
  shared_.admission->release(*this, peer_);
  // The request of a handler still running stays until the handler is done.
  if (!onWorker_) releaseBody();
}

void Connection::releaseBody() {
  if (reserved_ == 0) return;
  req_.body = std::string();
  // The last body of a burst is gone: hand its memory back.
  if (shared_.budget->give(peer_, reserved_)) ::malloc_trim(0);
  reserved_ = 0;
}

// What the socket must be ready for.
Socket::wait_type readiness(Transport::Wait what) {
  return what == Transport::Wait::kWrite ? Socket::wait_write : Socket::wait_read;
}

void Connection::waitToRead(Transport::Wait what) {
  waiting_ = true;
  socket().async_wait(readiness(what), [self = shared_from_this()](const ErrorCode& ec) {
    ++self->thread_.turn;
    self->waiting_ = false;
    if (self->state_ == State::kClosed) return;
    if (self->expired_ || (ec && ec != net::error::operation_aborted)) return self->close();
    if (self->state_ == State::kLinger) return self->drainSome();
    self->drive();
  });
}

void Connection::waitToWrite(Transport::Wait what) {
  waiting_ = true;
  deadline_ = Clock::now() + shared_.options.ioTimeout;
  socket().async_wait(readiness(what), [self = shared_from_this()](const ErrorCode& ec) {
    ++self->thread_.turn;
    self->waiting_ = false;
    if (self->state_ == State::kClosed) return;
    if (self->expired_) return self->writeFailed(ETIMEDOUT);
    if (ec && ec != net::error::operation_aborted) return self->writeFailed(EPIPE);
    self->pump();
  });
}

// Reads and parses until the request is complete, the connection must wait for
// the client, or the request has been handed on.
void Connection::drive() {
  while (state_ == State::kIdle || state_ == State::kHead || state_ == State::kBody) {
    if (begin_ == end_ && state_ == State::kIdle && drainedTurn_ == thread_.turn) {
      // The socket was read dry in this very turn of the loop, so whatever
      // comes next raises an event of its own: wait for it without a read that
      // would only say "nothing yet".
      thread_.giveBuffer(std::move(buf_));
      begin_ = end_ = 0;
      return waitToRead();
    }
    if (begin_ == end_ || needMore_) {
      needMore_ = false;
      switch (receive()) {
        case Recv::kGot:
          break;
        case Recv::kWait:
          if (begin_ == end_ && state_ == State::kIdle) {
            // Nothing buffered: an idle connection holds no buffer.
            thread_.giveBuffer(std::move(buf_));
            begin_ = end_ = 0;
          }
          return waitToRead(readWait_);
        case Recv::kEnd:
        case Recv::kFail:
          // Half a request is not answered.
          return close();
        case Recv::kFull:
          return refuse(state_ == State::kBody ? 400 : 431);
      }
    }
    if (!step()) return;
  }
}

Connection::Recv Connection::receive() {
  if (!buf_) {
    buf_ = thread_.takeBuffer();
    begin_ = end_ = 0;
  }
  if (begin_ > 0 && (begin_ == end_ || end_ == kReadBuffer)) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (end_ == kReadBuffer) return Recv::kFull;
  const Transport::Io io = transport_->receive(buf_.get() + end_, kReadBuffer - end_);
  if (handshaking_ && transport_->ready()) {
    handshaking_ = false;
    if (state_ == State::kIdle) deadline_ = Clock::now() + shared_.options.idleTimeout;
  }
  if (io.bytes > 0) {
    end_ += io.bytes;
    drainedTurn_ = io.drained ? thread_.turn : ~std::uint64_t{0};
    if (state_ == State::kIdle) {
      // Chosen to make room for a new client just now: the request is not taken.
      if (!shared_.admission->busy(*this)) return Recv::kEnd;
      state_ = State::kHead;
      deadline_ = Clock::now() + shared_.options.ioTimeout;
    } else if (state_ == State::kBody) {
      deadline_ = Clock::now() + shared_.options.ioTimeout;
    }
    return Recv::kGot;
  }
  if (io.wait != Transport::Wait::kNone) {
    readWait_ = io.wait;
    return Recv::kWait;
  }
  return io.error != 0 ? Recv::kFail : Recv::kEnd;
}

// One call of the parser on what is buffered; false when the connection has
// moved on to something other than reading.
bool Connection::step() {
  if (!parser_) {
    parser_.emplace(req_, static_cast<BodyMemory&>(*this), reserved_);
    parser_->header_limit(shared_.options.headerLimit);
    parser_->chunkLimit(shared_.options.chunkLineLimit);
    parser_->body_limit(boost::none);  // the route's limit is set once the head is in
    if (state_ == State::kIdle) {
      state_ = State::kHead;
      deadline_ = Clock::now() + shared_.options.ioTimeout;
    }
  }
  ErrorCode ec;
  std::size_t used = parser_->feed(buf_.get() + begin_, end_ - begin_, ec);
  begin_ += used;
  if (state_ == State::kBody) bodyReceived_ += used;
  if (ec == bhttp::error::need_more) {
    needMore_ = true;
    // What is buffered is an unfinished chunk-size line or trailer section.
    if (state_ == State::kBody && end_ - begin_ >= shared_.options.chunkLineLimit) {
      refuse(400);
      return false;
    }
    return true;
  }
  if (ec) {
    if (unsigned status = statusForParseError(ec))
      refuse(status);
    else
      close();
    return false;
  }
  if (state_ == State::kHead) {
    if (!parser_->is_header_done()) return true;
    return onHead();
  }
  if (parser_->is_done()) {
    onBody();
    return false;
  }
  return true;
}

std::uint64_t Connection::bodyLimit() const {
  const auto& o = shared_.options;
  // Requests that reach no route (the page's fallback, redirects) take small
  // bodies only, as the routes open to anyone do.
  if (head_.next == HeadOutcome::Next::kRedirect || !head_.matched) return o.smallBodyLimit;
  if (head_.options.bodyLimit != 0) return head_.options.bodyLimit;
  const std::string& m = req_.method;
  return m == "POST" || m == "PUT" || m == "PATCH" ? o.bodyLimit : o.smallBodyLimit;
}

// The head is in: who is asking and for what is known before any of the body
// is read.
bool Connection::onHead() {
  start_ = Clock::now();
  version_ = parser_->version();
  keep_ = parser_->keep_alive();
  req_.remoteAddr = peer_;
  if (!transferEncodingAllowed(req_, version_, parser_->chunked()) || !parseTarget(req_)) {
    refuse(400);
    return false;
  }
  if (shared_.options.redirectToTls && shared_.tlsPort != 0 && !transport_->secure()) {
    ErrorCode error;
    const auto local = socket().local_endpoint(error);
    res_.status = static_cast<int>(redirectStatus(req_.method));
    res_.setHeader("Location", redirectLocation(req_, error ? "localhost" : peerAddress(local),
                                                shared_.tlsPort));
    head_.next = HeadOutcome::Next::kAnswered;
    head_.disposition = Disposition::kRedirect;
  } else {
    head_ = runHead(shared_.router, req_, res_, context());
  }
  if (head_.next == HeadOutcome::Next::kAnswered) {
    // A refusal (the token check's 401) goes out without the body being read;
    // the connection then closes, as the unread body still stands in the way.
    // When the request had no body the connection goes on, and the next request
    // needs a parser of its own: this one has finished its message.
    disposition_ = head_.disposition;
    if (!parser_->is_done()) keep_ = false;
    parser_.reset();
    state_ = State::kHandler;
    finishRequest(disposition_);
    return false;
  }
  const std::uint64_t limit = bodyLimit();
  auto length = parser_->content_length();
  if (length && *length > limit) {
    refuse(413);
    return false;
  }
  parser_->limit(limit);
  // The budget is spent as the bytes arrive; small bodies stay within the
  // connection's own bound.
  parser_->charge(limit > shared_.options.smallBodyLimit);
  state_ = State::kBody;
  bodyStart_ = Clock::now();
  deadline_ = bodyStart_ + shared_.options.ioTimeout;
  bodyReceived_ = 0;
  if (parser_->is_done()) {
    onBody();
    return false;
  }
  auto expect = req_.header("Expect");
  if (version_ >= 11 && expect && ascii::iequals(*expect, "100-continue")) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    segments_.assign(1, Segment{kContinue});
    startWrite(After::kContinue);
    return false;
  }
  return true;
}

void Connection::onBody() {
  state_ = State::kHandler;
  parser_.reset();
  if (head_.next == HeadOutcome::Next::kRedirect) return finishRequest(Disposition::kRedirect);
  if (head_.options.quick) return finishRequest(runHandler(*head_.handler, req_, res_, context()));
  // The window wakes this connection's loop to send what waits; it holds the
  // connection until the request ends (detach()).
  auto wake = [self = shared_from_this()] {
    net::post(self->thread_.ioc, [self] { self->streamKick(); });
  };
  stream_ = std::make_shared<StreamWindow>(std::move(wake), version_, keep_, req_.method == "HEAD");
  res_.sink = stream_;
  onWorker_ = true;
  shared_.pools[static_cast<std::size_t>(head_.options.lane)]->submit(
      [self = shared_from_this()] { self->runOnWorker(); });
}

void Connection::runOnWorker() {
  Disposition d = runHandler(*head_.handler, req_, res_, context());
  // A stream the handler left open ends with the handler.
  if (d != Disposition::kDrop && stream_->started()) (void)stream_->finish(res_);
  // A large answer was built from larger passing data (files read and parsed
  // into trees), freed by now but kept by malloc between other blocks, the more
  // so when such answers are built side by side: hand it back.
  if (res_.body.size() >= kTrimAfter) ::malloc_trim(0);
  net::post(thread_.ioc, [self = shared_from_this(), d] {
    ++self->thread_.turn;
    self->onWorker_ = false;
    if (self->state_ == State::kClosed) {
      self->stream_->detach();
      self->releaseBody();
      return;
    }
    self->finishRequest(d);
  });
}

void Connection::finishRequest(Disposition d) {
  disposition_ = d;
  if (stream_ && stream_->started()) {
    // The answer has gone out as it was produced.
    res_.status = stream_->sentStatus();
    if (!stream_->ok()) res_.errors.push_back(stream_->why());
    bool whole = stream_->ok() && d != Disposition::kDrop;
    bool keep = whole && stream_->keep() && keep_;
    stream_->detach();
    log();
    if (!whole) return close();
    return keep ? nextRequest() : linger();
  }
  if (stream_) stream_->detach();
  if (d == Disposition::kDrop) {
    log();
    return close();
  }
  if (res_.live) return startLive();

  const int status = wireStatus(res_.status);
  const bool bodyless = bodylessStatus(status);
  const bool headOnly = req_.method == "HEAD";
  std::uint64_t length = bodyless ? 0 : res_.file ? res_.file->size() : res_.body.size();
  out_.clear();
  appendHead(out_, res_, version_, keep_, Framing::kLength, length);
  segments_.assign(1, Segment{out_});
  if (!bodyless && !headOnly && length > 0) {
    if (!res_.file) {
      segments_.push_back(Segment{res_.body});
    } else {
      for (const http::FileBody::Piece& p : res_.file->pieces) {
        if (!p.text.empty()) segments_.push_back(Segment{p.text});
        if (p.length > 0) segments_.push_back(Segment{{}, res_.file->fd.get(), p.offset, p.length});
      }
    }
  }
  startWrite(After::kAnswer);
}

void Connection::nextRequest() {
  releaseBody();
  req_ = http::Request{};
  res_ = http::Response{};
  head_ = HeadOutcome{};
  disposition_ = Disposition::kAnswer;
  stream_.reset();
  segments_.clear();
  if (out_.capacity() > 1024) out_ = std::string();
  if (begin_ < end_) {
    // The next request is already here (pipelining): its head is due now.
    state_ = State::kHead;
    deadline_ = Clock::now() + shared_.options.ioTimeout;
  } else {
    state_ = State::kIdle;
    const auto now = Clock::now();
    deadline_ = now + shared_.options.idleTimeout;
    shared_.admission->idle(*this, now);
  }
  drive();
}

void Connection::refuse(unsigned status) {
  parser_.reset();
  out_ = refusal(status);
  segments_.assign(1, Segment{out_});
  startWrite(After::kRefusal);
}

void Connection::startWrite(After after) {
  after_ = after;
  state_ = State::kWriting;
  segment_ = 0;
  deadline_ = Clock::now() + shared_.options.ioTimeout;
  pump();
}

// Sends what the socket takes now; waits for room when it takes no more.
void Connection::pump() {
  while (segment_ < segments_.size()) {
    Segment& s = segments_[segment_];
    if (s.file < 0) {
      iovec iov[8];
      std::size_t count = 0;
      bool fileFollows = false;
      for (std::size_t i = segment_; i < segments_.size() && count < 8; ++i) {
        if (segments_[i].file >= 0) {
          fileFollows = true;
          break;
        }
        iov[count].iov_base = const_cast<char*>(segments_[i].text.data());
        iov[count].iov_len = segments_[i].text.size();
        ++count;
      }
      const Transport::Io io = transport_->send(iov, count, fileFollows);
      if (io.wait != Transport::Wait::kNone) return waitToWrite(io.wait);
      if (io.error != 0) return writeFailed(io.error);
      std::size_t left = io.bytes;
      while (left > 0 || (segment_ < segments_.size() && segments_[segment_].file < 0 &&
                          segments_[segment_].text.empty())) {
        Segment& t = segments_[segment_];
        std::size_t k = std::min(left, t.text.size());
        t.text.remove_prefix(k);
        left -= k;
        if (!t.text.empty()) break;
        ++segment_;
        if (segment_ == segments_.size() || segments_[segment_].file >= 0) break;
      }
      deadline_ = Clock::now() + shared_.options.ioTimeout;
      continue;
    }
    if (s.length == 0) {
      ++segment_;
      continue;
    }
    std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(s.length, 1u << 30));
    const Transport::Io io = transport_->sendFile(s.file, s.offset, chunk);
    if (io.bytes > 0) {
      s.length -= io.bytes;
      deadline_ = Clock::now() + shared_.options.ioTimeout;
      continue;
    }
    if (io.wait != Transport::Wait::kNone) return waitToWrite(io.wait);
    if (io.error != 0) return writeFailed(io.error);
    // The file shrank under us: the announced length can no longer be kept.
    return writeFailed(EPIPE);
  }
  writeDone();
}

void Connection::writeDone() {
  switch (after_) {
    case After::kContinue:
      state_ = State::kBody;
      deadline_ = Clock::now() + shared_.options.ioTimeout;
      return drive();
    case After::kRefusal:
      return linger();
    case After::kStream:
      stream_->sent();
      state_ = State::kHandler;
      deadline_ = Clock::time_point::max();
      return streamKick();
    case After::kLive:
      if (liveDone_) return linger();
      state_ = State::kLive;
      deadline_ = Clock::time_point::max();
      return liveKick();
    case After::kAnswer:
      break;
  }
  if (disposition_ != Disposition::kRedirect) log();
  if (keep_) return nextRequest();
  linger();
}

void Connection::writeFailed(int err) {
  std::string why = errnoText("write", err);
  switch (after_) {
    case After::kContinue:
    case After::kRefusal:
    case After::kLive:
      return close();
    case After::kStream: {
      // The handler learns it from its next write; the request ends with it.
      stream_->breakOff(why);
      state_ = State::kHandler;
      deadline_ = Clock::time_point::max();
      ErrorCode ignored;
      socket().shutdown(Socket::shutdown_both, ignored);
      return;
    }
    case After::kAnswer:
      break;
  }
  res_.errors.push_back(why);
  if (disposition_ != Disposition::kRedirect) log();
  close();
}

void Connection::streamKick() {
  ++thread_.turn;
  if (state_ == State::kClosed || state_ == State::kWriting || !stream_ || !stream_->ok()) return;
  stream_->take(out_);
  if (out_.empty()) return;
  segments_.assign(1, Segment{out_});
  startWrite(After::kStream);
}

// A live body's answer: the head now (and the request's log line: such an
// answer may last for hours), then the body as its source grows, until the
// client or the body ends it; the connection carries no further request.
void Connection::startLive() {
  live_ = std::move(res_.live);
  keep_ = false;
  const bool chunked = version_ >= 11;
  out_.clear();
  appendHead(out_, res_, version_, false, chunked ? Framing::kChunked : Framing::kUntilClose, 0);
  log();
  segments_.assign(1, Segment{out_});
  if (req_.method == "HEAD" || bodylessStatus(wireStatus(res_.status))) {
    live_.reset();
    return startWrite(After::kRefusal);
  }
  auto wake = [weak = weak_from_this(), &ioc = thread_.ioc] {
    net::post(ioc, [weak] {
      if (auto self = weak.lock()) self->liveKick();
    });
  };
  auto drop = [weak = weak_from_this(), &ioc = thread_.ioc](std::string why) {
    net::post(ioc, [weak, why = std::move(why)] {
      auto self = weak.lock();
      if (!self || self->state_ == State::kClosed) return;
      log::line("live answer to " + self->peer_ + ": " + why);
      self->close();
    });
  };
  live_->begin(thread_, std::move(wake), std::move(drop));
  startWrite(After::kLive);
  liveListen();
}

// What the client sends while a live body runs is dropped; its end ends the
// body.
void Connection::liveListen() {
  socket().async_wait(Socket::wait_read, [self = shared_from_this()](const ErrorCode& ec) {
    ++self->thread_.turn;
    if (self->state_ == State::kClosed || self->state_ == State::kLinger || ec) return;
    char scratch[4096];
    const ssize_t n = ::recv(self->socket().native_handle(), scratch, sizeof scratch, 0);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
      return self->close();
    self->liveListen();
  });
}

void Connection::liveKick() {
  ++thread_.turn;
  // While a piece is being written, its end pulls again.
  if (state_ != State::kLive || !live_) return;
  std::string& piece = res_.body;  // unused by a live answer: its buffer serves
  piece.clear();
  auto next = live_->next(piece, StreamWindow::kWindow);
  if (!next) {
    log::line("live answer to " + peer_ + ": " + next.error().message());
    return close();
  }
  liveDone_ = *next == http::LiveBody::Next::kEnd;
  const bool chunked = version_ >= 11;
  segments_.clear();
  if (!piece.empty()) {
    if (chunked) {
      char size[24];
      const int len = std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
      liveFrame_.assign(size, static_cast<std::size_t>(len));
      segments_.push_back(Segment{liveFrame_});
      segments_.push_back(Segment{piece});
      segments_.push_back(Segment{"\r\n"});
    } else {
      segments_.push_back(Segment{piece});
    }
  }
  if (liveDone_ && chunked) segments_.push_back(Segment{"0\r\n\r\n"});
  if (segments_.empty()) return;  // the body wakes the loop when it has more
  startWrite(After::kLive);
}

// Ends the connection after an answer that asked for it: stop sending, then read
// what the client still sends for a moment, so that unread request bytes do not
// make the kernel reset the connection before the client has the answer.
void Connection::linger() {
  state_ = State::kLinger;
  parser_.reset();
  transport_->shutdownSend();
  deadline_ = Clock::now() + kLinger;
  lingered_ = 0;
  drainSome();
}

// The bytes drained are dropped unread, whatever the stream over the socket.
void Connection::drainSome() {
  char scratch[4096];
  while (lingered_ < kLingerBytes) {
    ssize_t n = ::recv(socket().native_handle(), scratch, sizeof scratch, 0);
    if (n > 0) {
      lingered_ += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return waitToRead();
    break;
  }
  close();
}

void Connection::log() {
  LogEntry e;
  e.time = std::time(nullptr);
  e.status = res_.status;
  e.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
  e.client = clientAddress(req_);
  e.method = req_.method;
  e.path = req_.path;
  if (!req_.query.empty()) {
    e.path += '?';
    e.path += maskSecrets(req_.query);
  }
  e.errors = std::move(res_.errors);
  writeLog(shared_.options.logFd, formatLogLine(e, shared_.colour));
}

void IoThread::link(Connection* c) {
  c->prev = nullptr;
  c->next = first;
  if (first != nullptr) first->prev = c;
  first = c;
  startTicking();
}

void IoThread::unlink(Connection* c) {
  if (c->prev != nullptr) c->prev->next = c->next;
  if (c->next != nullptr) c->next->prev = c->prev;
  if (first == c) first = c->next;
  c->prev = c->next = nullptr;
}

void IoThread::startTicking() {
  if (ticking) return;
  ticking = true;
  ticker.expires_after(tick);
  ticker.async_wait([this](const ErrorCode& ec) {
    ticking = false;
    if (!ec) onTick();
  });
}

// Connections past their deadline end; the ticks stop while there are none.
void IoThread::onTick() {
  ++turn;
  const auto now = Clock::now();
  std::vector<std::shared_ptr<Connection>> late;
  for (Connection* c = first; c != nullptr; c = c->next)
    if (c->deadline() <= now) late.push_back(c->shared_from_this());
  for (auto& c : late)
    c->expire();
  if (first != nullptr) startTicking();
}

void IoThread::closeAll() {
  std::vector<std::shared_ptr<Connection>> all;
  for (Connection* c = first; c != nullptr; c = c->next)
    all.push_back(c->shared_from_this());
  for (auto& c : all)
    c->close();
  ErrorCode ignored;
  ticker.cancel(ignored);
}

// A new connection from `peer` over `transport`, for the loop `index`, if
// admission lets it in. Beyond the limits it is closed at once (with the
// object); those open go on, except an idle one that makes room. Every kind of
// listener comes here with the Transport of its kind.
void openConnection(Server::Shared& shared, std::size_t index, std::unique_ptr<Transport> transport,
                    std::string peer) {
  IoThread& target = *shared.threads[index];
  auto conn = std::make_shared<Connection>(shared, target, std::move(transport), peer);
  if (!shared.admission->admit(*conn, peer, index, Clock::now(), Connection::evict)) return;
  conn->prepareSocket();
  net::post(target.ioc, [conn] { conn->start(); });
}

using Listener = Server::Shared::Listener;

void accept(Server::Shared& shared, Listener& listener);

void pauseAccepting(Server::Shared& shared, Listener& listener) {
  // Out of descriptors or memory: give running connections time to end.
  listener.backoff = std::min<std::chrono::milliseconds>(
      listener.backoff.count() == 0 ? 5ms : listener.backoff * 2, 1s);
  listener.pause->expires_after(listener.backoff);
  listener.pause->async_wait([&shared, &listener](const ErrorCode& ec) {
    if (!ec && !shared.stopping) accept(shared, listener);
  });
}

// The transport of a new connection of `listener`; nullptr when it cannot be
// served (an encrypted one without a certificate in use, or out of memory).
std::unique_ptr<Transport> transportFor(Server::Shared& shared, const Listener& listener,
                                        Socket socket) {
  if (!listener.secure) return std::make_unique<TcpTransport>(std::move(socket));
  std::shared_ptr<const tls::ServerContext> context =
      shared.options.tlsContext ? shared.options.tlsContext() : nullptr;
  if (!context) return nullptr;
  SSL* ssl = SSL_new(context->native());
  if (ssl == nullptr) {
    ERR_clear_error();
    return nullptr;
  }
  return std::make_unique<TlsTransport>(std::move(socket), ssl);
}

void accept(Server::Shared& shared, Listener& listener) {
  const std::size_t index = shared.nextThread;
  IoThread& target = *shared.threads[index];
  shared.nextThread = (index + 1) % shared.threads.size();
  listener.acceptor->async_accept(
      target.ioc, [&shared, &listener, index](const ErrorCode& ec, Socket socket) {
        if (shared.stopping || ec == net::error::operation_aborted) return;
        if (ec) {
          if (ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
              ec == net::error::no_memory || ec.value() == ENFILE)
            return pauseAccepting(shared, listener);
          return accept(shared, listener);
        }
        listener.backoff = {};
        ErrorCode error;
        std::string peer = peerAddress(socket.remote_endpoint(error));
        if (!error) {
          if (auto transport = transportFor(shared, listener, std::move(socket)))
            openConnection(shared, index, std::move(transport), std::move(peer));
        }
        accept(shared, listener);
      });
}

// The listening socket: the one handed over, or one bound to address and port
// (not yet listening).
// Failures read as the operator knows them from other servers:
// "listen tcp 0.0.0.0:80: bind: address already in use".
Result<Fd> openListener(const std::string& address, std::uint16_t port, int handed,
                        std::uint16_t& bound) {
  const std::string where = "listen tcp " + address + ":" + std::to_string(port) + ": ";
  auto failed = [&](std::string_view op, int err) {
    return fail(Error::wrap(where, Error::fromErrno(op, "", err)));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1)
    return fail(where + "invalid address");
  Fd fd;
  socklen_t len = sizeof addr;
  if (handed >= 0) {
    fd.reset(handed);
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || !accepting ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        addr.sin_family != AF_INET)
      return fail(where + "the socket handed over is no listening IPv4 socket");
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
      return failed("fcntl", errno);
  } else {
    fd.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return failed("socket", errno);
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      return failed("bind", errno);
    // listen() once every port is bound and the server is ready (Server::open).
  }
  len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return failed("getsockname", errno);
  bound = ntohs(addr.sin_port);
  return fd;
}

std::size_t defaultConnectionLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxConnections;
  return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur) / 4 * 3, 1, kMaxConnections);
}

}  // namespace

void raiseOpenFilesLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur >= rl.rlim_max) return;
  rl.rlim_cur = rl.rlim_max;
  // Where even that is refused, the limit derived from the current one holds.
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

Result<std::unique_ptr<Server>> Server::open(Router router, ServerOptions options) {
  std::uint16_t plainPort = 0, tlsPort = 0;
  auto plain = openListener(options.address, options.port, options.listenFd, plainPort);
  if (!plain) {
    if (options.tlsListenFd >= 0) ::close(options.tlsListenFd);
    return fail(plain.error());
  }
  Fd secure;
  if (options.tls) {
    auto opened = openListener(options.address, options.tlsPort, options.tlsListenFd, tlsPort);
    if (!opened) return fail(opened.error());
    secure = std::move(*opened);
  }
  // Every port is ours: what must be ready before the first client connects is
  // made ready, then the ports bound here start listening.
  if (options.beforeListening) options.beforeListening();
  for (auto [fd, handed, port] : {std::tuple{plain->get(), options.listenFd, plainPort},
                                  std::tuple{secure.get(), options.tlsListenFd, tlsPort}}) {
    if (fd >= 0 && handed < 0 && ::listen(fd, SOMAXCONN) != 0)
      return fail(Error::wrap("listen tcp " + options.address + ":" + std::to_string(port) + ": ",
                              Error::fromErrno("listen", "", errno)));
  }

  std::unique_ptr<Server> server(new Server());
  server->port_ = plainPort;
  server->tlsPort_ = tlsPort;
  auto s = std::make_unique<Shared>();
  s->colour = wantColour(options.logFd);
  s->router = std::move(router);
  s->options = std::move(options);
  const ServerOptions& o = s->options;
  s->maxConnections = o.maxConnections != 0 ? o.maxConnections : defaultConnectionLimit();
  unsigned n = o.ioThreads != 0 ? o.ioThreads : std::max(1u, std::thread::hardware_concurrency());
  // Deadlines are checked a few times within the shortest time limit.
  auto tick = std::clamp<std::chrono::milliseconds>(
      std::min({o.idleTimeout, o.ioTimeout, std::chrono::milliseconds(kLinger)}) / 5, 10ms, 250ms);
  for (unsigned i = 0; i < n; ++i) {
    s->threads.push_back(std::make_unique<IoThread>());
    s->threads.back()->tick = tick;
  }
  s->tlsPort = tlsPort;
  for (Fd* fd : {&*plain, &secure}) {
    if (!*fd) continue;
    auto l = std::make_unique<Listener>();
    l->secure = fd == &secure;
    l->port = l->secure ? tlsPort : plainPort;
    ErrorCode ec;
    l->acceptor = std::make_unique<Acceptor>(s->threads[0]->ioc);
    l->acceptor->assign(tcp::v4(), fd->get(), ec);
    if (ec)
      return fail(Error::wrap("listen tcp " + o.address + ":" + std::to_string(l->port) + ": ",
                              Error::fromErrno("listen", "", ec.value())));
    (void)fd->release();  // the acceptor owns it now
    l->pause = std::make_unique<Timer>(s->threads[0]->ioc);
    s->listeners.push_back(std::move(l));
  }
  s->admission = std::make_unique<Admission>(s->maxConnections, o.maxConnectionsPerClient, n);
  s->budget = std::make_unique<BodyBudget>(o.bodyBudget, o.bodyBudgetPerClient, kTrimAfter);
  const std::size_t lanes[kLanes] = {o.workers.general, o.workers.logIn, o.workers.waiting};
  for (std::size_t i = 0; i < kLanes; ++i)
    s->pools[i] = std::make_unique<WorkerPool>(WorkerPool::Options{lanes[i], o.workerIdle});
  for (auto& t : s->threads)
    t->general = s->pools[static_cast<std::size_t>(Lane::kGeneral)].get();
  server->shared_ = std::move(s);
  return server;
}

Server::~Server() {
  stop();
  // Handlers still running finish first: they hand their answers to the loops.
  for (auto& pool : shared_->pools)
    pool.reset();
}

void Server::run() {
  Shared& s = *shared_;
  blockSigpipe();
  net::post(s.threads[0]->ioc, [&s] {
    for (auto& l : s.listeners)
      accept(s, *l);
  });
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < s.threads.size(); ++i) {
    others.emplace_back([t = s.threads[i].get()] {
      blockSigpipe();
      t->ioc.run();
    });
  }
  s.threads[0]->ioc.run();
  for (auto& t : others)
    t.join();
}

void Server::stop() {
  Shared& s = *shared_;
  if (s.stopping.exchange(true)) return;
  net::post(s.threads[0]->ioc, [&s] {
    ErrorCode ignored;
    for (auto& l : s.listeners) {
      l->acceptor->close(ignored);
      l->pause->cancel(ignored);
    }
  });
  for (auto& t : s.threads) {
    net::post(t->ioc, [t = t.get()] {
      t->closeAll();
      t->guard.reset();
      t->ioc.stop();
    });
  }
}

int Server::activeConnections() const {
  return static_cast<int>(shared_->admission->active());
}

std::size_t Server::connectionLimit() const {
  return shared_->maxConnections;
}

}  // namespace tarvo::router
