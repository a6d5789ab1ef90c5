// The server on a loopback port with a small route table of its own: keep-alive,
// pipelining, HEAD, malformed and abandoned requests, time limits, the panic
// guard and the request log as they happen on the wire.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "common/envelope.hpp"
#include "matchers.hpp"
#include "router/server.hpp"
#include "router/static_files.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace tarvo::router {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Reply {
  int status = 0;
  std::string head;
  std::string body;

  std::optional<std::string> header(std::string_view name) const {
    std::istringstream in(head);
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos || colon != name.size()) continue;
      if (::strncasecmp(line.data(), name.data(), name.size()) == 0)
        return line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return std::nullopt;
  }
};

// A raw client connection with a reader for answers.
class Client {
 public:
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  }
  ~Client() { close(); }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Reads more bytes into the buffer; false on end of stream or after `wait`.
  bool fill(std::chrono::milliseconds wait = 3s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  // One answer; for a HEAD request its Content-Length announces no body.
  std::optional<Reply> read(bool headRequest = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return std::nullopt;
    Reply r;
    r.head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    r.status = std::atoi(r.head.c_str() + 9);
    std::size_t length = 0;
    if (auto cl = r.header("Content-Length"); cl && !headRequest) length = std::stoul(*cl);
    while (buf_.size() < length)
      if (!fill()) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }
  // True when the server closes the connection within `wait` (nothing else sent).
  bool closedWithin(std::chrono::milliseconds wait) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char c;
      ssize_t n = ::recv(fd_, &c, 1, 0);
      if (n <= 0) return true;
      buf_ += c;
    }
    return false;
  }
  const std::string& pending() const { return buf_; }

 private:
  int fd_ = -1;
  std::string buf_;
};

class ServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new test::TempDir("server");
    dir_ = new std::string(tmp_->path().string());
    std::string big(4 << 20, 'x');
    for (std::size_t i = 0; i < big.size(); i += 4096)
      big[i] = static_cast<char>('a' + i / 4096 % 26);
    std::ofstream(*dir_ + "/big.bin", std::ios::binary) << big;
    std::ofstream(*dir_ + "/digits.txt", std::ios::binary) << "0123456789";

    Router router;
    Group g(router, "");
    g.GET("/hello",
          [](http::Request&, http::Response& res) { http::replyText(res, 200, "hello"); });
    g.POST("/echo",
           [](http::Request& req, http::Response& res) { http::replyText(res, 200, req.body); });
    g.GET("/boom", [](http::Request&, http::Response&) { throw std::runtime_error("boom"); });
    g.GET("/gone", [](http::Request&, http::Response&) {
      throw std::system_error(EPIPE, std::generic_category(), "write tcp");
    });
    auto file = [](http::Request& req, http::Response& res) {
      std::string path = *dir_ + "/" + std::string(req.param("name"));
      Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      struct stat st {};
      ::fstat(fd.get(), &st);
      serveContent(req, res, std::move(fd), path, st);
    };
    g.GET("/file/:name", file);
    g.HEAD("/file/:name", file);
    router.setFallback(
        [](http::Request&, http::Response& res) { http::replyText(res, 404, "nf"); });

    ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    // Short enough to test the limits quickly, long enough that a client starved
    // of CPU on a loaded machine is not taken for a stalled one.
    o.idleTimeout = 500ms;
    o.ioTimeout = 1500ms;
    o.bodyLimit = 64 * 1024;
    o.logFd = ::open((*dir_ + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    o.reportFd =
        ::open((*dir_ + "/report").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    logFd_ = o.logFd;
    reportFd_ = o.reportFd;
    auto opened = Server::open(std::move(router), o);
    ASSERT_THAT(opened, test::IsOk());
    server_ = opened->release();
    thread_ = new std::thread([] { server_->run(); });
  }

  static void TearDownTestSuite() {
    server_->stop();
    thread_->join();
    delete thread_;
    delete server_;
    ::close(logFd_);
    ::close(reportFd_);
    delete dir_;
    delete tmp_;
  }

  void TearDown() override {
    // Every connection of the test ends, whatever the client did.
    test::waitFor([] { return server_->activeConnections() == 0; }, 5s);
    EXPECT_EQ(server_->activeConnections(), 0);
  }

  // The request log once it holds `needle`: lines are written after the answer.
  static std::string logWith(std::string_view needle) {
    std::string text;
    test::waitFor(
        [&] { return (text = test::slurp(*dir_ + "/log")).find(needle) != std::string::npos; }, 3s);
    return text;
  }
  static std::string report() { return test::slurp(*dir_ + "/report"); }
  static std::uint16_t port() { return server_->port(); }

  static inline test::TempDir* tmp_ = nullptr;
  static inline std::string* dir_ = nullptr;
  static inline Server* server_ = nullptr;
  static inline std::thread* thread_ = nullptr;
  static inline int logFd_ = -1, reportFd_ = -1;
};

TEST_F(ServerTest, KeepAlivePipeliningAndHead) {
  Client c(port());
  c.send(
      "GET /hello HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nping"
      "HEAD /file/digits.txt HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
  auto a = c.read(), b = c.read(), h = c.read(true), d = c.read();
  ASSERT_TRUE(a && b && h && d);
  EXPECT_EQ(a->body, "hello");
  EXPECT_TRUE(a->header("Date"));
  EXPECT_EQ(b->body, "ping");
  EXPECT_EQ(h->status, 200);
  EXPECT_EQ(h->header("Content-Length"), "10");  // as for GET, and no body sent
  EXPECT_EQ(d->body, "abc");                     // so the next answer parses cleanly
  EXPECT_EQ(c.pending(), "");
  EXPECT_FALSE(c.closedWithin(100ms));
}

TEST_F(ServerTest, Http10ClosesUnlessAskedToKeepAlive) {
  Client c(port());
  c.send("GET /hello HTTP/1.0\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->head.substr(0, 12), "HTTP/1.0 200");
  EXPECT_TRUE(c.closedWithin(3s));

  Client k(port());
  k.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  r = k.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "keep-alive");
  k.send("GET /hello HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_TRUE(k.read());

  Client h11(port());
  h11.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n");
  r = h11.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(h11.closedWithin(3s));
}

TEST_F(ServerTest, MalformedRequestsGetAnErrorAndTheConnectionCloses) {
  struct Case {
    std::string bytes;
    int status;
  } cases[] = {
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03 garbage\r\n\r\n", 400},
      {"GET /hello HTTP/2.0\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nBad Header\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"GET /hello HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", 431},
      {"POST /echo HTTP/1.1\r\nContent-Length: 100000\r\n\r\n", 413},
      {"POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n20000\r\n" +
           std::string(0x20000, 'b'),
       413},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.bytes.substr(0, 40));
    Client c(port());
    c.send(k.bytes);
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->header("Connection"), "close");
    EXPECT_TRUE(c.closedWithin(2s));
  }
  Client ok(port());
  ok.send("GET /hello HTTP/1.1\r\n\r\n");
  auto r = ok.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, IdleAndStalledConnectionsAreClosed) {
  Client idle(port());
  EXPECT_TRUE(idle.closedWithin(5s));

  Client kept(port());
  kept.send("GET /hello HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(kept.read());
  EXPECT_TRUE(kept.closedWithin(5s));

  // A head that trickles in never completes: the connection ends regardless of
  // the bytes that keep arriving.
  Client slow(port());
  auto until = std::chrono::steady_clock::now() + 6s;
  bool closed = false;
  slow.send("GET /hello HTTP/1.1\r\n");
  while (!closed && std::chrono::steady_clock::now() < until) {
    slow.send("X-A: b\r\n");
    closed = slow.closedWithin(100ms);
  }
  EXPECT_TRUE(closed);

  Client half(port());
  half.send("POST /echo HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc");
  EXPECT_TRUE(half.closedWithin(5s));
  EXPECT_EQ(half.pending(), "");  // nothing is answered to half a request
}

TEST_F(ServerTest, ClientLeavingMidAnswerIsLoggedAndCostsNothing) {
  for (int i = 0; i < 5; ++i) {
    Client c(port());
    c.send("GET /file/big.bin?leave=" + std::to_string(i) + " HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(c.fill());
    c.close();
  }
  Client c(port());
  c.send("GET /hello HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(c.read());
  c.close();
  TearDown();  // wait for the abandoned connections to end
  std::string text = logWith("leave=4");
  for (int i = 0; i < 5; ++i) {
    auto at = text.find("/file/big.bin?leave=" + std::to_string(i));
    ASSERT_NE(at, std::string::npos);
    std::string after = text.substr(at, text.find('\n', text.find('\n', at) + 1) - at);
    EXPECT_NE(after.find("\nError #01: write: "), std::string::npos) << after;
  }
}

TEST_F(ServerTest, FileBodiesAreSentWhole) {
  Client c(port());
  c.send("GET /file/big.bin HTTP/1.1\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, test::slurp(*dir_ + "/big.bin"));

  c.send("GET /file/digits.txt HTTP/1.1\r\nRange: bytes=1-2,5-5\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  EXPECT_NE(r->body.find("\r\n\r\n12\r\n--"), std::string::npos) << r->body;
  EXPECT_NE(r->body.find("\r\n\r\n5\r\n--"), std::string::npos) << r->body;

  c.send("HEAD /file/digits.txt HTTP/1.1\r\n\r\n");
  r = c.read(true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("Content-Length"), "10");
  c.send(
      "GET /file/digits.txt HTTP/1.1\r\nIf-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 304);
  EXPECT_FALSE(r->header("Content-Length"));
  EXPECT_EQ(c.pending(), "");
}

TEST_F(ServerTest, ExpectContinue) {
  Client c(port());
  c.send("POST /echo HTTP/1.1\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  c.send("abc");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "abc");
}

TEST_F(ServerTest, PanicGuardAnswers500AndTheConnectionGoesOn) {
  Client c(port());
  c.send("GET /boom?x=1 HTTP/1.1\r\nAuthorization: Bearer sekrit\r\nX-Trace: t1\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "");
  c.send("GET /hello HTTP/1.1\r\n\r\n");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");

  std::string rep = report();
  auto at = rep.find("GET /boom?x=1 HTTP/1.1\r\n");
  ASSERT_NE(at, std::string::npos) << rep;
  std::string head = rep.substr(rep.rfind("\n\n\033[31m", at));
  EXPECT_NE(head.find("[Recovery] "), std::string::npos);
  EXPECT_NE(head.find(" panic recovered:\nGET /boom"), std::string::npos);
  EXPECT_NE(head.find("Authorization: *\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Trace: t1\r\n"), std::string::npos);
  EXPECT_EQ(rep.find("sekrit"), std::string::npos);
  EXPECT_NE(head.find("\r\n\r\n\nboom\n"), std::string::npos);
  EXPECT_NE(head.find("\033[0m\n"), std::string::npos);
  EXPECT_NE(logWith("\"/boom?x=1\"").find(" | 500 | "), std::string::npos);
}

TEST_F(ServerTest, BrokenConnectionInAHandlerIsLoggedWithoutAnAnswer) {
  Client c(port());
  c.send("GET /gone HTTP/1.1\r\nX-Trace: t2\r\n\r\n");
  EXPECT_TRUE(c.closedWithin(2s));
  EXPECT_EQ(c.pending(), "");
  std::string rep = report();
  auto at = rep.find("write tcp: Broken pipe\nGET /gone HTTP/1.1\r\n");
  ASSERT_NE(at, std::string::npos) << rep;
  EXPECT_EQ(rep.find("[Recovery]", at), std::string::npos);
  std::string text = logWith("Broken pipe");
  auto line = text.find("\"/gone\"\n");
  ASSERT_NE(line, std::string::npos);
  std::string_view want = "Error #01: write tcp: Broken pipe\n";
  EXPECT_EQ(text.substr(line + 8, want.size()), want);
}

TEST_F(ServerTest, RedirectsAreNotLoggedButAnswersAre) {
  Client c(port());
  c.send(
      "GET /hello/?a=b HTTP/1.1\r\n\r\nGET /missing/page?q HTTP/1.1\r\nX-Real-IP: "
      "10.1.2.3\r\n\r\n");
  auto r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 301);
  EXPECT_EQ(r->header("Location"), "/hello?a=b");
  r = c.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  std::string text = logWith("/missing/page");
  EXPECT_EQ(text.find("\"/hello/?a=b\""), std::string::npos);
  EXPECT_NE(text.find(" | 404 | "), std::string::npos);
  EXPECT_NE(text.find(" |        10.1.2.3 | GET      \"/missing/page?q\"\n"), std::string::npos)
      << text;
}

// ---- limits and streamed answers, each on a server of its own ----

class OwnServer : public ::testing::Test {
 protected:
  void start(Router router, ServerOptions o) {
    o.address = "127.0.0.1";
    o.port = 0;
    o.logFd = log_.get();
    o.reportFd = log_.get();
    auto opened = Server::open(std::move(router), o);
    ASSERT_THAT(opened, test::IsOk());
    server_ = std::move(*opened);
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (!server_) return;
    server_->stop();
    thread_.join();
    server_.reset();
  }
  std::uint16_t port() const { return server_->port(); }
  std::string log() const { return test::slurp(dir_ / "log"); }

  test::TempDir dir_{"own-server"};
  Fd log_{::open((dir_ / "log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)};
  std::unique_ptr<Server> server_;
  std::thread thread_;
};

// GET /hold of helloRouter answers "held" once `release` is set: its
// connection has a request under way until then.
struct Hold {
  static inline std::atomic<int> holding{0};
  static inline std::atomic<bool> release{false};
  static void reset() {
    holding = 0;
    release = false;
  }
};

Router helloRouter() {
  Router router;
  Group(router, "").GET("/hold", [](http::Request&, http::Response& res) {
    ++Hold::holding;
    while (!Hold::release)
      std::this_thread::sleep_for(1ms);
    http::replyText(res, 200, "held");
  });
  Group(router, "").GET("/hello", [](http::Request&, http::Response& res) {
    http::replyText(res, 200, "hello");
  });
  Group(router, "").POST("/echo", [](http::Request& req, http::Response& res) {
    http::replyText(res, 200, req.body);
  });
  return router;
}

TEST_F(OwnServer, ConnectionsBeyondTheLimitsAreClosedAtOnce) {
  for (auto [total, perClient] : {std::pair{3, 2}, {2, 10}}) {
    SCOPED_TRACE(std::to_string(total) + " in all, " + std::to_string(perClient) + " each");
    TearDown();
    start(helloRouter(),
          ServerOptions{.maxConnections = static_cast<std::size_t>(total),
                        .maxConnectionsPerClient = static_cast<std::size_t>(perClient)});
    const int allowed = std::min(total, perClient);
    std::vector<std::unique_ptr<Client>> held;
    Hold::reset();
    for (int i = 0; i < allowed; ++i) {
      held.push_back(std::make_unique<Client>(port()));
      held.back()->send("GET /hello HTTP/1.1\r\n\r\n");
      ASSERT_TRUE(held.back()->read());
      // A request under way: not a connection that could make room.
      held.back()->send("GET /hold HTTP/1.1\r\n\r\n");
    }
    ASSERT_TRUE(test::waitFor([&] { return Hold::holding == allowed; }, 3s));
    Client refused(port());
    EXPECT_TRUE(refused.closedWithin(2s));
    EXPECT_EQ(refused.pending(), "");
    Hold::release = true;
    for (auto& c : held) {
      EXPECT_TRUE(c->read());
      c->send("GET /hello HTTP/1.1\r\n\r\n");
      EXPECT_TRUE(c->read());
    }
    held.pop_back();
    ASSERT_TRUE(test::waitFor([&] { return server_->activeConnections() < allowed; }, 3s));
    Client again(port());
    again.send("GET /hello HTTP/1.1\r\n\r\n");
    EXPECT_TRUE(again.read());
  }
}

TEST_F(OwnServer, AtTheTotalTheConnectionIdleLongestMakesRoom) {
  Hold::reset();
  // One network thread: a connection is back among the idle ones within the turn
  // of the loop that sent its answer, before the loop takes the next client.
  start(helloRouter(), ServerOptions{.maxConnections = 3, .ioThreads = 1});
  auto ask = [](Client& c, const char* path = "/hello") {
    c.send(std::string("GET ") + path + " HTTP/1.1\r\n\r\n");
  };
  // Three connections that have each had an answer, in this order.
  std::vector<std::unique_ptr<Client>> c;
  for (int i = 0; i < 3; ++i) {
    c.push_back(std::make_unique<Client>(port()));
    ask(*c.back());
    ASSERT_TRUE(c.back()->read());
  }
  // The one idle longest is busy with a request again: the next one goes.
  ask(*c[0], "/hold");
  ASSERT_TRUE(test::waitFor([] { return Hold::holding == 1; }, 3s));
  Client fresh(port());
  ask(fresh);
  EXPECT_TRUE(fresh.read());
  EXPECT_TRUE(c[1]->closedWithin(2s));
  EXPECT_EQ(c[1]->pending(), "");
  ask(*c[2]);
  EXPECT_TRUE(c[2]->read());

  // With every connection in the middle of a request, a new one is closed.
  ask(*c[2], "/hold");
  ask(fresh, "/hold");
  ASSERT_TRUE(test::waitFor([] { return Hold::holding == 3; }, 3s));
  Client refused(port());
  EXPECT_TRUE(refused.closedWithin(2s));
  EXPECT_EQ(refused.pending(), "");
  Hold::release = true;
  for (Client* busy : {c[0].get(), c[2].get(), &fresh}) {
    auto r = busy->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "held");
  }
}

TEST_F(OwnServer, ABodyMustComeAtTheMinimumRateAsAWhole) {
  start(helloRouter(), ServerOptions{.ioTimeout = 1000ms, .minBodyRate = 200});
  // 20 bytes every 250 ms: every read makes progress in time, the body as a whole
  // comes at 80 bytes a second.
  Client slow(port());
  slow.send("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
  auto began = std::chrono::steady_clock::now();
  bool closed = false;
  for (int i = 0; i < 50 && !closed; ++i) {
    slow.send(std::string(20, 'x'));
    closed = slow.closedWithin(250ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 6s);
  EXPECT_EQ(slow.pending(), "");

  // At 400 bytes a second it is taken.
  Client steady(port());
  steady.send("POST /echo HTTP/1.1\r\nContent-Length: 1000\r\n\r\n");
  for (int i = 0; i < 10; ++i) {
    steady.send(std::string(100, 'y'));
    std::this_thread::sleep_for(250ms);
  }
  auto r = steady.read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::string(1000, 'y'));
}

// What the streaming handler of the test below saw of its endless answer. Only
// the endless answer touches it: the finite ones before it may still be
// returning when the test moves on.
struct StreamProbe {
  std::atomic<std::uint64_t> written{0};
  std::atomic<bool> done{false};
  std::atomic<int> failure{-1};  // the ErrorKind of the failed write
};

TEST_F(OwnServer, StreamedAnswersAreChunkedAndHoldBackASlowProducer) {
  static StreamProbe probe;
  probe.written = 0;
  probe.done = false;
  probe.failure = -1;
  Router router;
  Group g(router, "");
  g.GET("/stream", [](http::Request& req, http::Response& res) {
    res.setHeader("Content-Type", "text/plain");
    http::BodyWriter out = res.stream();
    if (req.query != "endless") {
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_THAT(out.write(std::string(2 + i, static_cast<char>('a' + i))), test::IsOk());
      }
      EXPECT_THAT(out.finish(), test::IsOk());
      return;
    }
    for (std::size_t i = 0;; ++i) {
      std::string chunk(1 << 16, static_cast<char>('a' + i % 26));
      if (auto st = out.write(chunk); !st) {
        probe.failure = static_cast<int>(st.error().kind());
        break;
      }
      probe.written += chunk.size();
    }
    probe.done = true;
  });
  start(std::move(router), ServerOptions{.ioTimeout = 1000ms});

  Client c(port());
  c.send("GET /stream HTTP/1.1\r\n\r\nGET /stream HTTP/1.1\r\n\r\n");
  // The answer's headers are set before its handler runs, so a streamed one has them too.
  const std::string one =
      "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nX-Frame-Options: DENY\r\n"
      "Referrer-Policy: no-referrer\r\nContent-Security-Policy: frame-ancestors 'none'\r\n"
      "Content-Type: text/plain\r\nDate: ";
  const std::string body =
      "Transfer-Encoding: chunked\r\n\r\n2\r\naa\r\n3\r\nbbb\r\n4\r\ncccc\r\n0\r\n\r\n";
  ASSERT_TRUE(test::waitFor(
      [&] {
        c.fill(100ms);
        return c.pending().size() >= 2 * (one.size() + 31 + body.size());  // 29: the date
      },
      5s))
      << c.pending();
  std::string got = c.pending();
  EXPECT_TRUE(got.starts_with(one)) << got;
  EXPECT_EQ(got.find(body), got.find("Transfer-Encoding")) << got;
  EXPECT_NE(got.find(body, got.find(body) + 1), std::string::npos) << "two answers: " << got;
  ASSERT_TRUE(test::waitFor([&] { return log().find("\"/stream\"") != std::string::npos; }, 3s));

  // A client that reads nothing holds the producer back: it writes no more than
  // the window and the socket buffers take, and learns it when the client goes.
  {
    Client idle(port());
    idle.send("GET /stream?endless HTTP/1.1\r\n\r\n");
    // Held back: the count stops moving (on a busy machine filling the socket
    // buffers may take a while) and stays well below what an endless producer
    // would have written.
    std::uint64_t before = 0;
    EXPECT_TRUE(test::waitFor(
        [&] {
          before = probe.written;
          std::this_thread::sleep_for(300ms);
          return before > 0 && probe.written == before;
        },
        10s))
        << "still writing: " << probe.written;
    EXPECT_LT(before, 64ull << 20);
  }
  ASSERT_TRUE(test::waitFor([&] { return probe.done.load(); }, 5s));
  EXPECT_EQ(probe.failure, static_cast<int>(ErrorKind::kConnectionBroken));
}

// A live body fed by the test: what it pushes goes out at the next wake.
struct LiveProbe {
  std::mutex mu;
  std::string queued;
  bool finish = false;
  std::function<void()> wake;
  std::function<void(std::string)> drop;
  std::atomic<int> ended{0};

  void push(std::string text, bool last = false) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      queued += text;
      finish = last;
      w = wake;
    }
    if (w) w();
  }
  bool begun() {
    std::lock_guard lock(mu);
    return static_cast<bool>(wake);
  }
};

class ProbeBody final : public http::LiveBody {
 public:
  explicit ProbeBody(LiveProbe& p) : p_(p) {}
  void begin(http::LiveLoop&, std::function<void()> wake,
             std::function<void(std::string)> drop) override {
    std::lock_guard lock(p_.mu);
    p_.wake = std::move(wake);
    p_.drop = std::move(drop);
  }
  Result<Next> next(std::string& out, std::size_t) override {
    std::lock_guard lock(p_.mu);
    out += std::exchange(p_.queued, {});
    return p_.finish ? Next::kEnd : Next::kWait;
  }
  void end() override {
    {
      std::lock_guard lock(p_.mu);
      p_.wake = nullptr;
      p_.drop = nullptr;
    }
    // Counted last, outside the lock: a test that sees the end may destroy
    // the probe at once, mutex included.
    ++p_.ended;
  }

 private:
  LiveProbe& p_;
};

// A live body goes on after its handler has returned, as its source gives
// more: chunked to HTTP/1.1 and ended when the body ends, as it is to HTTP/1.0;
// a client that goes, or a drop, ends it once.
TEST_F(OwnServer, LiveBodiesGoOnAfterTheHandlerUntilTheyOrTheClientEnd) {
  static LiveProbe* probe = nullptr;
  Router router;
  Group g(router, "");
  g.GET("/live", [](http::Request&, http::Response& res) {
    res.setHeader("Content-Type", "text/event-stream");
    res.live = std::make_shared<ProbeBody>(*probe);
  });
  start(std::move(router), ServerOptions{.ioTimeout = 1000ms});
  auto until = [](Client& c, std::string_view text) {
    return test::waitFor(
        [&] {
          c.fill(50ms);
          return c.pending().find(text) != std::string::npos;
        },
        5s);
  };

  {
    LiveProbe p;
    probe = &p;
    p.push("one");
    Client c(port());
    c.send("GET /live HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(until(c, "\r\n\r\n3\r\none\r\n")) << c.pending();
    EXPECT_NE(c.pending().find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    EXPECT_NE(c.pending().find("Connection: close\r\n"), std::string::npos);
    p.push("two");
    ASSERT_TRUE(until(c, "3\r\ntwo\r\n")) << c.pending();
    p.push("", true);
    ASSERT_TRUE(until(c, "0\r\n\r\n")) << c.pending();
    EXPECT_TRUE(c.closedWithin(3s));
    EXPECT_TRUE(test::waitFor([&] { return p.ended == 1; }, 3s));
  }
  {
    LiveProbe p;
    probe = &p;
    Client c(port());
    c.send("GET /live HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(test::waitFor([&] { return p.begun(); }, 5s));
    p.push("as it is");
    ASSERT_TRUE(until(c, "\r\n\r\nas it is")) << c.pending();
    EXPECT_EQ(c.pending().find("Transfer-Encoding"), std::string::npos);
    c.close();
    EXPECT_TRUE(test::waitFor([&] { return p.ended == 1; }, 5s));
  }
  {
    LiveProbe p;
    probe = &p;
    Client c(port());
    c.send("GET /live HTTP/1.1\r\n\r\n");
    ASSERT_TRUE(test::waitFor([&] { return p.begun(); }, 5s));
    std::function<void(std::string)> drop;
    {
      std::lock_guard lock(p.mu);
      drop = p.drop;
    }
    drop("too far behind");
    EXPECT_TRUE(c.closedWithin(3s));
    EXPECT_TRUE(test::waitFor([&] { return p.ended == 1; }, 3s));
  }
  EXPECT_TRUE(test::waitFor([&] { return server_->activeConnections() == 0; }, 5s));
}

}  // namespace
}  // namespace tarvo::router
