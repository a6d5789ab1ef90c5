// HTTP and raw TCP clients for 127.0.0.1:80.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/json.hpp>
#include <cctype>
#include <cerrno>

#include "harness.hpp"

namespace itest {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;

namespace {

// Every client in this file talks to this loopback endpoint.
const asio::ip::tcp::endpoint kServer{asio::ip::make_address_v4("127.0.0.1"), 80};

using Parser = bhttp::response_parser<bhttp::string_body>;

// No body limit, and headers up to 1<<20 bytes (1 MiB). For HEAD the parser skips the body,
// because such answers carry a length but no body.
std::unique_ptr<Parser> newParser(bool head) {
  auto p = std::make_unique<Parser>();
  p->body_limit(boost::none);
  p->header_limit(1 << 20);
  p->skip(head);
  return p;
}

// Copies status, every header field and the body into a Response.
Response fromParser(Parser& p) {
  Response r;
  const auto& msg = p.get();
  r.status = static_cast<int>(msg.result_int());
  for (const auto& field : msg) {
    r.headers.emplace(std::string(field.name_string()), std::string(field.value()));
  }
  r.body = msg.body();
  return r;
}

bhttp::request<bhttp::string_body> build(const std::string& method, const std::string& target,
                                         const Headers& headers, const std::string& body,
                                         bool keepAlive) {
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, "127.0.0.1");
  req.keep_alive(keepAlive);
  req.body() = body;
  // prepare_payload sets Content-Length. POST, PUT and PATCH get "Content-Length: 0" even with no
  // body, while a bodiless GET gets none.
  if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
    req.prepare_payload();
  }
  // Given headers replace the defaults above; repeated names are all sent.
  std::vector<std::string> replaced;
  // The first occurrence of a name erases the default of that name, and every occurrence is then
  // inserted. Given Host: a and Host: b, the default Host goes and both a and b are sent.
  for (const auto& [name, value] : headers) {
    if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) {
      req.erase(name);
      replaced.push_back(name);
    }
    req.insert(name, value);
  }
  return req;
}

}  // namespace

// Compares byte by byte after tolower, so "Content-Type" and "content-type" are equivalent keys
// and lookups ignore case.
bool CaseInsensitiveLess::operator()(std::string_view a, std::string_view b) const {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) <
           std::tolower(static_cast<unsigned char>(y));
  });
}

// A missing header gives "", the same as an empty value.
std::string Response::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

// ---- keep-alive connection ----

struct Connection::Impl {
  asio::io_context ioc;
  beast::tcp_stream stream{ioc};
  beast::flat_buffer buffer;
  bool connected = false;

  // Runs one coroutine on the context to its end; its exception, if any, is rethrown.
  template <class F>
  void run(F&& body) {
    // The completion handler stores the coroutine's exception so it is rethrown on the caller's
    // thread.
    std::exception_ptr failure;
    asio::co_spawn(ioc, std::forward<F>(body), [&](std::exception_ptr e) { failure = e; });
    // run() leaves the context stopped once it runs out of work, so each call must restart it
    // before running again.
    ioc.restart();
    ioc.run();
    if (failure) std::rethrow_exception(failure);
  }
};

// A failed or timed-out connect leaves connected() false instead of throwing.
Connection::Connection() : impl_(std::make_unique<Impl>()) {
  try {
    impl_->run([this]() -> asio::awaitable<void> {
      impl_->stream.expires_after(kIoTimeout);
      co_await impl_->stream.async_connect(kServer, asio::use_awaitable);
    });
    impl_->connected = true;
  } catch (const std::exception&) {
    impl_->connected = false;
  }
}

Connection::~Connection() = default;

bool Connection::connected() const {
  return impl_->connected;
}

Response Connection::request(const std::string& method, const std::string& target,
                             const Headers& headers, const std::string& body) {
  if (!impl_->connected) return Response{.error = "not connected"};
  bool keepAlive = true;
  // Only a "Connection: close" header among those given turns keep-alive off.
  for (const auto& [name, value] : headers) {
    if (beast::iequals(name, "Connection") && beast::iequals(value, "close")) keepAlive = false;
  }
  auto req = build(method, target, headers, body, keepAlive);
  auto parser = newParser(method == "HEAD");
  try {
    impl_->run([&]() -> asio::awaitable<void> {
      impl_->stream.expires_after(kIoTimeout);
      co_await bhttp::async_write(impl_->stream, req, asio::use_awaitable);
      co_await bhttp::async_read(impl_->stream, impl_->buffer, *parser, asio::use_awaitable);
    });
  } catch (const std::exception& e) {
    // After any write or read failure the stream state is unknown, so later requests answer "not
    // connected".
    impl_->connected = false;
    return Response{.error = e.what()};
  }
  return fromParser(*parser);
}

Response http(const std::string& method, const std::string& target, const Headers& headers,
              const std::string& body) {
  // Each call opens its own connection and asks the server to close it after the answer.
  Headers withClose = {{"Connection", "close"}};
  withClose.insert(withClose.end(), headers.begin(), headers.end());
  Connection c;
  if (!c.connected()) return Response{.error = "cannot connect to 127.0.0.1:80"};
  return c.request(method, target, withClose, body);
}

// Feeds the whole text to the parser at once. put_eof finishes an answer whose body runs to the
// end of the connection. The error names the parser's message and the bytes it consumed.
Response parseResponse(std::string_view raw, bool head) {
  auto parser = newParser(head);
  beast::error_code ec;
  parser->eager(true);
  size_t used = parser->put(asio::buffer(raw.data(), raw.size()), ec);
  if (!ec && !parser->is_done()) parser->put_eof(ec);
  if (ec || !parser->is_done()) {
    return Response{.error = "unparsable answer (" + ec.message() + ") after " +
                             std::to_string(used) + " bytes"};
  }
  return fromParser(*parser);
}

// ---- raw TCP ----

RawSocket::RawSocket() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

// Binds the local end to `from` (port 0, so the kernel picks one) before connecting, so the server
// sees that client address, such as 127.0.0.2.
RawSocket::RawSocket(const std::string& from) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (inet_pton(AF_INET, from.c_str(), &local.sin_addr) != 1 ||
      bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    close();
    return;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(80);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) close();
}

RawSocket::~RawSocket() {
  close();
}

bool RawSocket::send(std::string_view bytes) {
  while (!bytes.empty() && fd_ >= 0) {
    // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE, and the loop continues
    // after partial sends and EINTR.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return bytes.empty();
}

std::string RawSocket::readSome(std::chrono::milliseconds timeout, size_t max) {
  if (fd_ < 0) return {};
  pollfd p{fd_, POLLIN, 0};
  // A timeout and a poll error both give "", as does a closed peer.
  if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {};
  std::string data(max, '\0');
  ssize_t n = recv(fd_, data.data(), data.size(), 0);
  // EOF (0) and errors (negative) both give an empty string.
  data.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return data;
}

// Ends at the first empty read. The wait restarts for each chunk, so the total time can exceed
// `timeout` while data keeps arriving.
std::string RawSocket::readAll(std::chrono::milliseconds timeout) {
  std::string all;
  for (;;) {
    std::string chunk = readSome(timeout);
    if (chunk.empty()) return all;
    all += chunk;
  }
}

// Reads and discards incoming data until EOF or a hard error (true) or the deadline (false); a
// poll that times out loops back to the deadline check.
bool RawSocket::closedWithin(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return true;
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char scratch[4096];
    ssize_t n = recv(fd_, scratch, sizeof scratch, 0);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) return true;
  }
}

// Bytes received and not yet read; 0 when closed or when ioctl fails.
size_t RawSocket::unread() const {
  int n = 0;
  if (fd_ < 0 || ioctl(fd_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

// Bytes still in the socket's send queue; 0 when closed or when ioctl fails.
size_t RawSocket::unsent() const {
  int n = 0;
  if (fd_ < 0 || ioctl(fd_, TIOCOUTQ, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

void RawSocket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void RawSocket::reset() {
  if (fd_ < 0) return;
  // Linger on with a zero timeout makes close reset the connection instead of ending it normally.
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  close();
}

std::string rawExchange(std::string_view bytes, std::chrono::milliseconds timeout) {
  RawSocket s;
  // "" when the connection or the send fails.
  if (!s.connected() || !s.send(bytes)) return {};
  return s.readAll(timeout);
}

bool portOpen() {
  return RawSocket().connected();
}

std::string requestText(const std::string& method, const std::string& target,
                        const Headers& headers, const std::string& body) {
  // Host, Connection: close and Content-Length are always written, the last even as "0". Given
  // headers are added, not swapped in, so a given Host is sent twice.
  std::string text =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers)
    text += name + ": " + value + "\r\n";
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

Response requestFrom(const std::string& from, const std::string& method, const std::string& target,
                     const Headers& headers, const std::string& body) {
  RawSocket s(from);
  if (!s.connected()) return Response{.error = "cannot connect from " + from};
  s.send(requestText(method, target, headers, body));
  // Five seconds is the quiet time allowed between chunks, not a total limit.
  return parseResponse(s.readAll(5s), method == "HEAD");
}

std::string credentials(const std::string& password) {
  return boost::json::serialize(boost::json::object{{"username", "admin"}, {"password", password}});
}

Headers bearer(const std::string& token) {
  return {{"Authorization", "Bearer " + token}};
}

// Raises the hard limit to n when it is lower, then the soft limit to the hard one. Raising the
// hard limit needs privilege; without it setrlimit fails and this returns false.
bool allowOpenFiles(unsigned long n) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  if (rl.rlim_max < n) rl.rlim_max = n;
  rl.rlim_cur = rl.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

}  // namespace itest
