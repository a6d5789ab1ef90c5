/*
 * Runs a loopback HTTP server for tests. One thread accepts connections, and each connection gets
 * its own thread that reads one request, records it and answers from the script for its path, from
 * the fallback, or with a 404. The mutex mu guards the recorded requests, the scripts, the open
 * sockets and the stopping and released flags. The condition variable changed wakes both
 * waitForRequests and any answer held until release(). The destructor shuts sockets down to
 * unblock blocked accepts and reads, then joins the accept thread before the serving threads.
 */
#include "fake_portal.hpp"

#include <sys/socket.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "common/text.hpp"

namespace tarvo::test {

namespace net = boost::asio;
namespace bhttp = boost::beast::http;
using tcp = net::ip::tcp;

// Scans linearly and returns the first match; a header present with an empty value also gives "",
// and hasHeader tells the two cases apart.
std::string PortalRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return v;
  return {};
}

bool PortalRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii::iequals(k, name)) return true;
  return false;
}

struct FakePortal::Impl {
  net::io_context io;
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  std::thread accepting;

  mutable std::mutex mu;
  std::condition_variable changed;
  bool stopping = false;
  bool released = false;
  std::vector<PortalRequest> seen;
  std::map<std::string, Script> scripts;
  Script fallback;
  std::set<int> open;  // sockets of connections being served
  std::vector<std::thread> serving;

  void acceptLoop() {
    while (true) {
      boost::system::error_code ec;
      tcp::socket s(io);
      acceptor.accept(s, ec);
      std::lock_guard lock(mu);
      // Checked after accept and under the lock, so a connection accepted during shutdown is
      // dropped; its socket closes when s goes out of scope.
      if (stopping) return;
      if (ec) continue;
      // Registered under the same lock the destructor holds while shutting down open sockets, so
      // no serving thread's socket escapes that shutdown.
      open.insert(s.native_handle());
      serving.emplace_back([this, sock = std::move(s)]() mutable { serve(std::move(sock)); });
    }
  }

  // Waits for release() or the portal's end; false when the portal ends.
  bool held() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return stopping || released; });
    // released stays true until reset(), so after release() every later hold returns at once.
    return !stopping;
  }

  void serve(tcp::socket s) {
    boost::beast::flat_buffer buf;
    bhttp::request_parser<bhttp::string_body> parser;
    parser.body_limit(64 * 1024 * 1024);
    boost::system::error_code ec;
    bhttp::read(s, buf, parser, ec);
    if (!ec) answer(s, parser.get());
    std::lock_guard lock(mu);
    // Erased before closing, both under mu, so the destructor never shuts down a descriptor number
    // that is already closed and possibly reused.
    open.erase(s.native_handle());
    s.close(ec);
  }

  void answer(tcp::socket& s, const bhttp::request<bhttp::string_body>& req) {
    PortalRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    for (const auto& f : req)
      r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    r.body = req.body();
    // A target like "/a?b=1" is looked up as "/a".
    const std::string path = r.target.substr(0, r.target.find('?'));
    Script script;
    {
      std::lock_guard lock(mu);
      seen.push_back(r);
      auto it = scripts.find(path);
      // The script is copied under the lock and run outside it, so a call to on() or reset()
      // during a reply cannot change it, and held() can still take mu.
      script = it != scripts.end() ? it->second : fallback;
      changed.notify_all();
    }
    PortalReply reply = script ? script(r) : PortalReply{.status = 404, .body = "no script"};
    using F = PortalReply::Framing;
    // Writes nothing; serve then closes the connection.
    if (reply.framing == F::kSilent) {
      (void)held();
      return;
    }
    // An empty reason takes Beast's usual phrase, for example 404 gives "Not Found".
    std::string reason = reply.reason.empty()
                             ? std::string(bhttp::obsolete_reason(
                                   bhttp::int_to_status(static_cast<unsigned>(reply.status))))
                             : reply.reason;
    std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason + "\r\n";
    for (const auto& [k, v] : reply.headers)
      head += k + ": " + v + "\r\n";
    head += "Connection: close\r\n";
    boost::system::error_code ec;
    if (reply.framing == F::kChunked) {
      head += "Transfer-Encoding: chunked\r\n\r\n";
      net::write(s, net::buffer(head), ec);
      for (std::size_t i = 0; i < reply.chunks.size() && !ec; ++i) {
        // The first chunk goes out at once and each later one waits; if the portal ends instead,
        // the reply stops with no terminating chunk.
        if (i > 0 && reply.holdAfterFirst && !held()) return;
        const std::string& c = reply.chunks[i];
        char size[20];
        // Chunk sizes are written in hex, so a 26-byte chunk is announced as "1a".
        std::snprintf(size, sizeof size, "%zx\r\n", c.size());
        net::write(s, net::buffer(std::string(size) + c + "\r\n"), ec);
      }
      net::write(s, net::buffer(std::string("0\r\n\r\n")), ec);
      return;
    }
    // With a 10-byte body, Content-Length says 110; the connection then closes, leaving the client
    // 100 bytes short.
    const std::size_t promised = reply.body.size() + (reply.framing == F::kCutShort ? 100 : 0);
    head += "Content-Length: " + std::to_string(promised) + "\r\n\r\n";
    net::write(s, net::buffer(head + reply.body), ec);
  }
};

FakePortal::FakePortal() : impl_(std::make_unique<Impl>()) {
  // Port 0 lets the system pick a free port, which is read back after listen.
  tcp::endpoint at(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(at.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(at);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->accepting = std::thread([this] { impl_->acceptLoop(); });
}

FakePortal::~FakePortal() {
  std::vector<std::thread> serving;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->changed.notify_all();
    // Wakes the accepting thread and every connection still being read.
    ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
    for (int fd : impl_->open)
      ::shutdown(fd, SHUT_RDWR);
  }
  // The accept thread is joined first, so no serving thread is added later. The remaining threads
  // are moved out and joined without holding mu, which they need to unregister their sockets.
  impl_->accepting.join();
  {
    std::lock_guard lock(impl_->mu);
    serving = std::move(impl_->serving);
  }
  for (auto& t : serving)
    t.join();
}

std::uint16_t FakePortal::port() const {
  return impl_->port;
}

std::string FakePortal::origin() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakePortal::on(const std::string& path, PortalReply reply) {
  // Wraps a fixed reply in a script that returns a copy of it for each request.
  on(path, [reply](const PortalRequest&) { return reply; });
}

void FakePortal::on(const std::string& path, Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->scripts[path] = std::move(script);
}

void FakePortal::otherwise(Script script) {
  std::lock_guard lock(impl_->mu);
  impl_->fallback = std::move(script);
}

std::vector<PortalRequest> FakePortal::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->seen;
}

bool FakePortal::waitForRequests(std::size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lock(impl_->mu);
  // Counts requests since the last reset(), and returns true at once if enough have already
  // arrived.
  return impl_->changed.wait_for(lock, limit, [&] { return impl_->seen.size() >= n; });
}

void FakePortal::reset() {
  std::lock_guard lock(impl_->mu);
  impl_->seen.clear();
  impl_->scripts.clear();
  impl_->fallback = nullptr;
  // Re-arms holding, so later silent or held answers wait for a new release().
  impl_->released = false;
}

void FakePortal::release() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->changed.notify_all();
}

}  // namespace tarvo::test
