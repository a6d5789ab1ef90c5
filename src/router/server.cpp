// The only translation unit that sees the HTTP library: Beast parses requests
// and writes answer heads over a plain socket descriptor wrapped below; bodies
// are written straight to the socket (files with sendfile).
#include "router/server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/fd.hpp"
#include "common/text.hpp"
#include "router/chain.hpp"
#include "router/request_log.hpp"
#include "router/static_files.hpp"

namespace tarvo::router {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

struct Server::Shared {
  Router router;
  ServerOptions options;
  bool colour = false;
  std::atomic<int> active{0};
};

namespace {

beast::error_code systemError(int err) {
  return beast::error_code(err, boost::system::system_category());
}

// The socket as Beast's synchronous stream concepts want it. The descriptor is
// non-blocking; every wait goes through poll() with a time limit so that an
// idle or stalled peer cannot hold its thread for ever.
class Connection {
 public:
  Connection(int fd, const ServerOptions& options) : fd_(fd), options_(options) {}

  int fd() const { return fd_; }

  // The next read starts a request. With nothing buffered the client may take
  // up to the idle time before its first byte; from that byte on, the head must
  // be complete within the I/O time.
  void awaitRequest(bool nothing_buffered) {
    if (nothing_buffered) {
      phase_ = Phase::kIdle;
    } else {
      phase_ = Phase::kHead;
      deadline_ = Clock::now() + options_.io_timeout;
    }
  }
  // The head is in: each further read only has to make progress.
  void headDone() { phase_ = Phase::kBody; }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[16];
    int count = gather(buffers, iov);
    ec = {};
    if (count == 0) return 0;
    while (true) {
      ssize_t n = ::readv(fd_, iov, count);
      if (n > 0) {
        if (phase_ == Phase::kIdle) awaitRequest(false);
        return static_cast<std::size_t>(n);
      }
      if (n == 0) {
        ec = net::error::eof;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = systemError(errno);
        return 0;
      }
      if (!wait(POLLIN, readTimeout(), ec)) return 0;
    }
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers) {
    beast::error_code ec;
    std::size_t n = write_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  template <class Buffers>
  std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
    iovec iov[16];
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(gather(buffers, iov));
    ec = {};
    if (msg.msg_iovlen == 0) return 0;
    while (true) {
      ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = systemError(errno);
        return 0;
      }
      if (!wait(POLLOUT, options_.io_timeout, ec)) return 0;
    }
  }

  // Sends `length` bytes of `file` from `offset` without copying them here.
  bool sendFile(int file, off_t offset, std::uint64_t length, beast::error_code& ec) {
    while (length > 0) {
      std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(length, 1u << 30));
      ssize_t n = ::sendfile(fd_, file, &offset, chunk);
      if (n > 0) {
        length -= static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) {
        // The file shrank under us; the announced length can no longer be kept.
        ec = net::error::eof;
        return false;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = systemError(errno);
        return false;
      }
      if (!wait(POLLOUT, options_.io_timeout, ec)) return false;
    }
    return true;
  }

 private:
  enum class Phase { kIdle, kHead, kBody };

  template <class Buffers>
  static int gather(const Buffers& buffers, iovec (&iov)[16]) {
    int count = 0;
    for (auto it = net::buffer_sequence_begin(buffers);
         it != net::buffer_sequence_end(buffers) && count < 16; ++it) {
      auto b = *it;
      if (b.size() == 0) continue;
      iov[count].iov_base = const_cast<void*>(static_cast<const void*>(b.data()));
      iov[count].iov_len = b.size();
      ++count;
    }
    return count;
  }

  std::chrono::milliseconds readTimeout() const {
    switch (phase_) {
      case Phase::kIdle:
        return options_.idle_timeout;
      case Phase::kHead:
        return std::max(
            std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now()));
      case Phase::kBody:
        break;
    }
    return options_.io_timeout;
  }

  bool wait(short events, std::chrono::milliseconds timeout, beast::error_code& ec) {
    pollfd p{fd_, events, 0};
    while (true) {
      int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (r > 0) return true;  // ready, or an error the next call will report
      if (r == 0) {
        ec = net::error::timed_out;
        return false;
      }
      if (errno != EINTR) {
        ec = systemError(errno);
        return false;
      }
    }
  }

  int fd_;
  const ServerOptions& options_;
  Phase phase_ = Phase::kIdle;
  Clock::time_point deadline_{};
};

// Holds back partial segments while the head and body are written in pieces,
// so that small answers leave in one packet.
class Cork {
 public:
  explicit Cork(int fd) : fd_(fd) { set(1); }
  ~Cork() { set(0); }

 private:
  void set(int on) { ::setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int fd_;
};

Error failure(std::string_view op, const beast::error_code& ec) {
  return Error(ascii::lower(std::string(op) + ": " + ec.message()));
}

// A header the server may pass on: a token name that is not the server's own
// business, and a value that cannot break the head apart.
bool passHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (char c : name)
    if (!ascii::is_alnum(c) &&
        std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos)
      return false;
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) return false;
  for (std::string_view own : {"Content-Length", "Transfer-Encoding", "Connection", "Date"})
    if (ascii::iequals(name, own)) return false;
  return true;
}

// Writes the answer; fails when the peer could not take it.
Status writeAnswer(Connection& conn, const http::Request& req, const http::Response& res,
                   unsigned version, bool keep) {
  bhttp::response<bhttp::empty_body> head;
  head.version(version);
  int status = res.status >= 100 && res.status <= 999 ? res.status : 500;
  head.result(static_cast<unsigned>(status));
  for (const auto& [name, value] : res.headers)
    if (passHeader(name, value)) head.insert(name, value);
  head.set(bhttp::field::date, httpDate(std::time(nullptr)));
  bool bodyless = status < 200 || status == 204 || status == 304;
  std::uint64_t length = bodyless ? 0 : res.file ? res.file->size() : res.body.size();
  if (!bodyless) head.content_length(length);
  head.keep_alive(keep);

  Cork cork(conn.fd());
  beast::error_code ec;
  bhttp::response_serializer<bhttp::empty_body> sr(head);
  bhttp::write_header(conn, sr, ec);
  if (ec) return fail(failure("write", ec));
  if (bodyless || length == 0 || req.method == "HEAD") return {};
  if (!res.file) {
    net::write(conn, net::buffer(res.body), ec);
    if (ec) return fail(failure("write", ec));
    return {};
  }
  for (const http::FileBody::Piece& piece : res.file->pieces) {
    if (!piece.text.empty()) net::write(conn, net::buffer(piece.text), ec);
    if (!ec) conn.sendFile(res.file->fd.get(), piece.offset, piece.length, ec);
    if (ec) return fail(failure("write", ec));
  }
  return {};
}

// The status for a request that could not be read; 0 when the peer is gone or
// too slow and nothing should be answered.
unsigned statusForReadError(const beast::error_code& ec) {
  if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) return 431;
  if (ec == bhttp::error::body_limit) return 413;
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return 0;
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return 400;
  return 0;
}

void sendError(Connection& conn, unsigned status) {
  bhttp::response<bhttp::string_body> res(static_cast<bhttp::status>(status), 11);
  res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
  res.set(bhttp::field::date, httpDate(std::time(nullptr)));
  res.body() = std::to_string(status) + " " +
               std::string(bhttp::obsolete_reason(static_cast<bhttp::status>(status)));
  res.keep_alive(false);
  res.prepare_payload();
  beast::error_code ec;
  bhttp::write(conn, res, ec);
}

// Ends the connection after an answer that asked for it: stop sending, then
// read what the client still sends for a moment, so that unread request bytes
// do not make the kernel reset the connection before the client has the answer.
void closeAfterAnswer(int fd) {
  ::shutdown(fd, SHUT_WR);
  auto deadline = Clock::now() + std::chrono::milliseconds(500);
  char buf[4096];
  std::size_t drained = 0;
  while (drained < 256 * 1024) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) break;
    if (n > 0) drained += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

void logRequest(const Server::Shared& shared, const http::Request& req, const http::Response& res,
                Clock::time_point start) {
  LogEntry e;
  e.time = std::time(nullptr);
  e.status = res.status;
  e.latency = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  e.client = clientAddress(req);
  e.method = req.method;
  e.path = req.path;
  if (!req.query.empty()) e.path += "?" + req.query;
  e.errors = res.errors;
  writeLog(shared.options.log_fd, formatLogLine(e, shared.colour));
}

// Request after request on one connection until either side ends it; true when
// the last thing sent was an answer after which the server closes.
bool serveRequests(Server::Shared* shared, Connection& conn, const std::string& peer) {
  const ServerOptions& options = shared->options;
  beast::flat_buffer buffer;  // kept across requests: pipelined bytes wait here
  bool answered_close = false;
  while (true) {
    conn.awaitRequest(buffer.size() == 0);
    bhttp::request_parser<bhttp::string_body> parser;
    parser.header_limit(options.header_limit);
    parser.body_limit(options.body_limit);
    beast::error_code ec;
    bhttp::read_header(conn, buffer, parser, ec);
    Clock::time_point start = Clock::now();
    if (!ec) {
      conn.headDone();
      const auto& h = parser.get();
      if (h.version() >= 11 && !parser.is_done() &&
          ascii::iequals(h[bhttp::field::expect], "100-continue")) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        net::write(conn, net::buffer(kContinue), ec);
      }
      if (!ec) bhttp::read(conn, buffer, parser, ec);
    }
    if (ec) {
      if (unsigned status = statusForReadError(ec)) {
        sendError(conn, status);
        answered_close = true;
      }
      break;
    }

    bhttp::request<bhttp::string_body> msg = parser.release();
    http::Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    for (const auto& field : msg)
      req.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    req.body = std::move(msg.body());
    req.remote_addr = peer;
    if (!parseTarget(req)) {
      sendError(conn, 400);
      answered_close = true;
      break;
    }

    http::Response res;
    Disposition d =
        runRequest(shared->router, req, res, ChainContext{options.report_fd, msg.version()});
    bool keep = msg.keep_alive() && d != Disposition::kDrop;
    Status written;
    if (d != Disposition::kDrop) written = writeAnswer(conn, req, res, msg.version(), keep);
    if (!written) res.errors.push_back(written.error().message());
    if (d != Disposition::kRedirect) logRequest(*shared, req, res, start);
    if (!written || !keep) {
      answered_close = written && d != Disposition::kDrop;
      break;
    }
  }
  return answered_close;
}

void serveConnection(std::shared_ptr<Server::Shared> shared, int fd, std::string peer) {
  struct Count {
    std::atomic<int>& n;
    ~Count() { --n; }
  } count{shared->active};

  // Writes to a peer that went away must fail with EPIPE, not end the process;
  // only this thread's mask changes.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

  Connection conn(fd, shared->options);
  bool answered_close = false;
  try {
    answered_close = serveRequests(shared.get(), conn, peer);
  } catch (const std::exception&) {
    // Out of memory or the like outside any handler: this connection ends,
    // the others and the server go on.
  }
  if (answered_close)
    closeAfterAnswer(fd);
  else
    ::close(fd);
}

std::string peerAddress(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, text, sizeof text);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, text, sizeof text);
  return text;
}

}  // namespace

Result<std::unique_ptr<Server>> Server::open(Router router, ServerOptions options) {
  // Failures read as the operator knows them from other servers:
  // "listen tcp 0.0.0.0:80: bind: address already in use".
  const std::string where =
      "listen tcp " + options.address + ":" + std::to_string(options.port) + ": ";
  auto failed = [&](std::string_view op, int err) {
    return fail(Error::wrap(where, Error::from_errno(op, "", err)));
  };
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(options.port);
  if (::inet_pton(AF_INET, options.address.c_str(), &addr.sin_addr) != 1)
    return fail(where + "invalid address");
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return failed("socket", errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return failed("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return failed("listen", errno);
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return failed("getsockname", errno);
  std::unique_ptr<Server> server(new Server());
  server->listen_fd_ = fd.release();
  server->port_ = ntohs(addr.sin_port);
  server->shared_ = std::make_shared<Shared>();
  server->shared_->colour = wantColour(options.log_fd);
  server->shared_->router = std::move(router);
  server->shared_->options = std::move(options);
  return server;
}

Server::~Server() {
  stop();
  ::close(listen_fd_);
}

void Server::run() {
  std::chrono::milliseconds backoff{0};
  while (!stopping_) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (stopping_ || errno == EINVAL || errno == EBADF) return;
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      // Out of descriptors or memory: give running connections time to end.
      backoff = std::min<std::chrono::milliseconds>(
          backoff.count() == 0 ? std::chrono::milliseconds(5) : backoff * 2,
          std::chrono::seconds(1));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = {};
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ++shared_->active;
    try {
      std::thread(serveConnection, shared_, fd, peerAddress(ss)).detach();
    } catch (const std::system_error&) {
      --shared_->active;
      ::close(fd);
    }
  }
}

void Server::stop() {
  if (!stopping_.exchange(true)) ::shutdown(listen_fd_, SHUT_RDWR);
}

int Server::activeConnections() const {
  return shared_->active.load();
}

}  // namespace tarvo::router
