// End-to-end harness: runs the real tarvo-webapi executable and talks HTTP to it.
//
// The program integration_tests re-executes itself inside fresh mount, network and PID
// namespaces (see main.cpp). Inside, loopback is up and the four fixed paths of the service
//   /etc/tarvo-gateway, /var/log, /var/lib/tarvo-gateway, /var/www/tarvo-gateway/dist
// are private tmpfs mounts (over private overlays of /etc and /var), and /tmp is a private
// tmpfs as well. Tests therefore use the real paths freely: nothing reaches the host's files,
// and every process still alive when the program ends dies with its PID namespace.
//
// Typical use:
//
//   TEST_F(GatewayTest, Something) {          // a fresh, seeded, not yet started gateway
//     gw.fake("nmcli", "echo 'eth0:ethernet'");
//     ASSERT_TRUE(gw.start({.env = {{"ADMIN_PASSWORD", "pw"}}})) << gw.stderrText();
//     auto r = itest::http("GET", "/api/v2/system/ping");
//     EXPECT_EQ(r.status, 200) << r.error;
//     EXPECT_EQ(gw.calls("systemctl"), (std::vector<std::string>{"restart x.service"}));
//   }
//
// Suites whose tests do not disturb each other share one running server through
// SharedGatewayTest (started once in SetUpTestSuite), which keeps the suite fast.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace itest {

using namespace std::chrono_literals;

// The service's fixed directories (private to the test program, see above).
inline constexpr const char* kSettingsDir = "/etc/tarvo-gateway";
inline constexpr const char* kLogDir = "/var/log";
inline constexpr const char* kStateDir = "/var/lib/tarvo-gateway";
inline constexpr const char* kDistDir = "/var/www/tarvo-gateway/dist";

// Environment every server gets unless StartOptions overrides or unsets it.
inline constexpr const char* kServerSecret = "itest-signing-key-0123456789abcdef";
inline constexpr const char* kAdminPassword = "itest-admin-pw";

// The repository's source tree and the executable under test.
std::filesystem::path sourceDir();
std::filesystem::path binary();

// Small file helpers for the private directories (they create parent directories).
void writeFile(const std::filesystem::path& path, std::string_view text);
std::string readFile(const std::filesystem::path& path);  // "" when unreadable

// Every member has a default so that designated initializers may name any subset.
struct StartOptions {
  // Added to the server's environment; an entry replaces a default of the same name.
  std::vector<std::pair<std::string, std::string>> env{};
  // Names removed from the server's environment (e.g. "SERVER_SECRET").
  std::vector<std::string> unset{};
  // Text of the .env file in the server's working directory; none when empty optional.
  std::optional<std::string> dotenv{};
  // How long start() waits for 127.0.0.1:80 to accept (the sanitizer build is slow).
  std::chrono::milliseconds readyTimeout = 15s;
  // false: return right after spawning, without waiting for the listener.
  bool waitReady = true;
  // The server's limit of open files (soft and hard), from which it derives its
  // connection limit; 0 keeps the inherited one.
  unsigned long openFiles = 0;
};

// One server under test with its seeded directories and stand-in host programs.
// Only one Gateway should be running at a time (they share port 80).
class Gateway {
 public:
  // Empties the four fixed directories and seeds them from a sample set: a directory laid
  // out like the repository's sample/ (etc/tarvo-gateway/, log/, lib/tarvo-gateway/,
  // www/dist/; any of them may be missing). A relative name is taken from the source tree;
  // "" leaves all four directories empty.
  explicit Gateway(std::string sample = "sample");
  ~Gateway();  // kills a server still running (SIGKILL) and removes the scratch directory
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Empties and seeds the four directories again (the server may keep running; files it
  // holds open, like the user store, then live on unlinked until it stops).
  void reseed(const std::string& sample = "sample");

  // Spawns the server with stdout and stderr captured to files, in a scratch working
  // directory, with the stand-in directory first on PATH. Returns true once port 80
  // accepts; false when the process exited first (see exit_status()) or the wait timed out.
  bool start(const StartOptions& options = {});
  // Sends the signal (if still running), waits for the end and returns the raw waitpid
  // status (-1 when it was never started). After 10 s without an end the process is killed
  // with SIGKILL.
  int stop(int signal = SIGTERM);
  bool running();
  // Raw waitpid status once the process has ended.
  std::optional<int> exit_status();
  pid_t pid() const { return pid_; }

  std::string stdoutText() const;
  std::string stderrText() const;
  // Wait until the captured output holds `needle` (true) or the time is up (false); the
  // request log line of an answer may land a moment after the client has read the answer.
  bool waitStdout(std::string_view needle, std::chrono::milliseconds timeout = 5s) const;
  bool waitStderr(std::string_view needle, std::chrono::milliseconds timeout = 5s) const;

  // Writes an executable stand-in `name` (an sh script) into the stand-in directory. Every
  // stand-in first records its arguments (see calls()), then runs scriptBody, which sees
  // the arguments as "$@". Defaults: `sudo` execs "$@"; `systemctl`, `reboot`, `apt`,
  // `apt-get`, `nmcli` and `busctl` only record and exit 0, so nothing on the host can change.
  void fake(const std::string& name, const std::string& scriptBody);
  // One entry per call of stand-in `name`, its arguments joined by single blanks.
  std::vector<std::string> calls(const std::string& name) const;
  // One entry per call of stand-in `name`: its exact argument vector (empty arguments and
  // arguments with blanks kept).
  std::vector<std::vector<std::string>> argv(const std::string& name) const;
  void clearCalls();

  std::filesystem::path binDir() const { return root_ / "bin"; }
  std::filesystem::path workDir() const { return root_ / "work"; }  // the server's cwd

  // Resources of the running server, from /proc (-1 when unavailable).
  int fdCount() const;
  int threadCount() const;
  // Connections the server holds open (its side of established connections and of
  // connections the client has closed), from the namespace's socket tables.
  int serverConnections() const;
  // Bytes that have reached the server's side of its connections but that it
  // has not read yet.
  long serverUnread() const;
  long statusKib(const std::string& field) const;  // e.g. "VmRSS", "VmHWM"

 private:
  void reap(bool block);

  std::filesystem::path root_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// A fresh Gateway per test (seeded from sample/, not started).
class GatewayTest : public ::testing::Test {
 protected:
  Gateway gw;
};

// One Gateway per suite, seeded from sample/ and started in SetUpTestSuite. A suite that
// needs other options hides SetUpTestSuite:
//   static void SetUpTestSuite() { startShared({.env = {{"TERM", "dumb"}}}); }
class SharedGatewayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { startShared(); }
  static void TearDownTestSuite() { shared_.reset(); }
  static void startShared(const StartOptions& options = {}, const std::string& sample = "sample");
  static Gateway& gw() { return *shared_; }
  // Fails the test when the shared server is not serving.
  void SetUp() override;

 private:
  static inline std::unique_ptr<Gateway> shared_;
  static inline bool serving_ = false;
};

// ---- HTTP client (127.0.0.1:80) ----

// Request headers in the order sent; duplicates allowed.
using Headers = std::vector<std::pair<std::string, std::string>>;

struct CaseInsensitiveLess {
  bool operator()(std::string_view a, std::string_view b) const;
  using is_transparent = void;
};

struct Response {
  int status = 0;       // 0: no parsable answer, see error
  std::string error{};  // connection or parse failure
  std::multimap<std::string, std::string, CaseInsensitiveLess> headers{};
  std::string body{};

  // First value of the header, "" when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const { return headers.contains(name); }
};

inline constexpr auto kIoTimeout = 10s;

// One request on a fresh connection with "Connection: close". Host defaults to
// 127.0.0.1; Content-Length is set from the body; given headers replace defaults.
Response http(const std::string& method, const std::string& target, const Headers& headers = {},
              const std::string& body = {});

// Several requests on one keep-alive connection.
class Connection {
 public:
  Connection();  // connects; see connected()
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool connected() const;
  Response request(const std::string& method, const std::string& target,
                   const Headers& headers = {}, const std::string& body = {});

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Parses a raw HTTP/1.x answer (as from rawExchange); head: the request was HEAD.
Response parseResponse(std::string_view raw, bool head = false);

// Sends the bytes as they are and returns everything received until the server closes the
// connection or nothing arrives for `timeout`.
std::string rawExchange(std::string_view bytes, std::chrono::milliseconds timeout = 3s);

// A plain TCP client for misbehaving-client tests.
class RawSocket {
 public:
  RawSocket();  // connects to 127.0.0.1:80; see connected()
  // Connects from the given local address (any of 127.0.0.0/8 works on loopback), so that
  // tests can stand for several clients.
  explicit RawSocket(const std::string& from);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // What arrives within `timeout`: at most `max` bytes, "" on close or timeout.
  std::string readSome(std::chrono::milliseconds timeout, size_t max = 65536);
  // Everything until the peer closes or nothing arrives for `timeout`.
  std::string readAll(std::chrono::milliseconds timeout);
  // True when the peer closes the connection (or resets it) within `timeout`;
  // what arrives before is dropped.
  bool closedWithin(std::chrono::milliseconds timeout);
  // Bytes received and not yet read.
  size_t unread() const;
  // Bytes sent that have not reached the peer's side yet.
  size_t unsent() const;
  void close();  // orderly close
  void reset();  // abortive close: the peer sees a connection reset

 private:
  int fd_ = -1;
};

// True when 127.0.0.1:80 accepts a connection right now.
bool portOpen();

// A request as it goes on the wire, "Connection: close", Host 127.0.0.1 and Content-Length set.
std::string requestText(const std::string& method, const std::string& target,
                        const Headers& headers = {}, const std::string& body = {});
// The answer to one such request sent from the local address `from` (any of 127.0.0.0/8), so
// that tests can stand for several clients.
Response requestFrom(const std::string& from, const std::string& method, const std::string& target,
                     const Headers& headers = {}, const std::string& body = {});

// ---- TLS client (127.0.0.1:443 unless told) ----

// One request over TLS on a fresh connection, sent as requestText() has it; the
// certificate the server presented comes back in PEM when `presented` is given.
// The certificate is not verified: the tests compare it themselves.
Response https(const std::string& method, const std::string& target, const Headers& headers = {},
               const std::string& body = {}, std::string* presented = nullptr,
               unsigned short port = 443);

// A plain TCP connection to 127.0.0.1:<port>; -1 when it cannot be made.
int tcpConnect(unsigned short port);

// The body of a log-in of admin, and the header of a session token.
std::string credentials(const std::string& password);
Headers bearer(const std::string& token);

// The test program's own limit of open files, raised so that it can hold `n` connections; the
// server it starts inherits it. False when the system does not allow as many.
bool allowOpenFiles(unsigned long n);

// ---- Log-in ----
// A session token of admin from POST /api/v2/system/login with the given password, for the
// protected routes (header "Authorization: Bearer <token>"); "" and a test failure when the
// log-in is refused. Defined with the account tests (auth_test.cpp).
std::string loginToken(const std::string& password = kAdminPassword, bool remember = false);

// A SharedGatewayTest whose suite logs in once: call() sends a request to a protected
// route with the session token.
class SignedInGatewayTest : public SharedGatewayTest {
 protected:
  static void SetUpTestSuite() {
    SharedGatewayTest::SetUpTestSuite();
    if (gw().running()) token_ = loginToken();
  }
  void SetUp() override {
    SharedGatewayTest::SetUp();
    ASSERT_FALSE(token_.empty()) << "the suite's log-in failed";
  }
  static Response call(const std::string& method, const std::string& target,
                       const std::string& body = {}) {
    return http(method, target, {{"Authorization", "Bearer " + token_}}, body);
  }

 private:
  static inline std::string token_;
};

namespace detail {
// Set by main() once the private namespaces are ready: a tmpfs for the harness's scratch.
void setScratch(std::filesystem::path dir);
}  // namespace detail

}  // namespace itest
