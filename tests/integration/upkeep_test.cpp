// Operating mode and host upkeep through the real server: mode switches with
// the install script served on loopback, mode check, package versions and
// update, storage, log clean-up and reboot, with stand-in host programs.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "harness.hpp"

namespace {

using namespace itest;
namespace fs = std::filesystem;

// Serves one script under /install_influx.sh on 127.0.0.1, one request per
// connection, and counts the requests.
class ScriptServer {
 public:
  // Binds to loopback with port 0 so the kernel picks a free port, then reads that port back with
  // getsockname. The short-circuit chain stops at the first failing call and throws before any
  // thread exists.
  ScriptServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname treats len as in-out, so it must start as the size of addr.
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("script server: cannot listen");
    }
    port_ = ntohs(addr.sin_port);
    // The serving thread starts only after port_ is known, so origin() is usable as soon as the
    // constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    // serve() rechecks stop_ at least every 50 ms between connections, so the join waits for that
    // poll plus any connection still being read, up to 5 s of silence per read.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Guarded by mu_ because the serving thread copies script_ once per connection; a new script
  // applies from the next connection on.
  void set(std::string script) {
    std::lock_guard lock(mu_);
    script_ = std::move(script);
  }
  // Counts accepted connections, including ones whose head was incomplete or did not match, so
  // tests compare the difference from a value taken before the call.
  int requests() const { return requests_; }

 private:
  // Handles one request per connection. It reads until the blank line that ends the head, 64 KiB,
  // end of stream or 5 s without data, ignores any request body, answers and closes.
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout keeps the loop returning to the stop_ check, and accept4 is reached only
      // once the listening socket is readable.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
        pollfd q{c, POLLIN, 0};
        if (::poll(&q, 1, 5000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      ++requests_;
      std::string body;
      {
        std::lock_guard lock(mu_);
        body = script_;
      }
      // Only a GET for exactly this path matches: "GET /install_influx.sh?x=1 HTTP/1.1" gets 404
      // because a '?' rather than a space follows the path.
      const bool found = head.starts_with("GET /install_influx.sh ");
      // A 404 carries Content-Length 0 and no body; Connection: close matches closing the socket
      // after one answer.
      std::string answer = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                           "\r\nContent-Length: " + std::to_string(found ? body.size() : 0) +
                           "\r\nConnection: close\r\n\r\n" + (found ? body : "");
      // Loops because write may take only part of the answer; a failed write abandons the rest.
      for (size_t off = 0; off < answer.size();) {
        ssize_t n = ::write(c, answer.data() + off, answer.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::mutex mu_;
  std::string script_;
};

// Returns the SHA-256 of text as 64 lowercase hex characters; hex holds 65 bytes because
// sodium_bin2hex writes a terminating NUL.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  char hex[2 * sizeof digest + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// The install script records the path it was run from.
constexpr const char* kRanMarker = "/tmp/itest-install-ran";
// "$0" is the path the shell ran the script from, so the marker later shows which file was
// executed.
const std::string kScript = std::string("echo installing\necho \"$0\" > ") + kRanMarker + "\n";

// Turns a braced list of literals into the vector<string> that calls() returns, so whole call
// sequences compare with one EXPECT_EQ.
std::vector<std::string> lines(std::initializer_list<const char*> l) {
  return {l.begin(), l.end()};
}

// One gateway serves every test of this suite. The script server is created first so its origin
// and the digest of kScript can go into the gateway's .env.
class UpkeepTest : public SharedGatewayTest {
 protected:
  // The install settings come from .env.
  static void SetUpTestSuite() {
    script_ = std::make_unique<ScriptServer>();
    startShared({.dotenv = "INFLUX_INSTALL_ORIGIN=" + script_->origin() +
                           "\nINFLUX_INSTALL_SHA256=" + sha256Hex(kScript) + "\n"});
    // Without a running gateway the token stays empty, and SetUp then fails each test at its first
    // assertion.
    if (gw().running()) token_ = loginToken();
  }
  static void TearDownTestSuite() {
    // The script server is destroyed only after the base teardown has run.
    SharedGatewayTest::TearDownTestSuite();
    script_.reset();
  }

  void SetUp() override {
    SharedGatewayTest::SetUp();
    ASSERT_FALSE(token_.empty());
    for (const char* name : {"sudo", "systemctl", "apt", "apt-cache", "reboot", "df"})
      fs::remove(gw().binDir() / name);
    // sudo runs its arguments, so each privileged command is recorded both under sudo and under
    // the program it names.
    gw().fake("sudo", "exec \"$@\"");
    for (const char* name : {"systemctl", "apt", "reboot"})
      gw().fake(name, "exit 0");
    gw().clearCalls();
    // Undoes a tampered script or a marker left by an earlier test, so neither can make this test
    // pass.
    script_->set(kScript);
    fs::remove(kRanMarker);
  }

  static Response call(const std::string& method, const std::string& path) {
    return http(method, "/api/v2/system/" + path, {{"Authorization", "Bearer " + token_}});
  }

  static inline std::unique_ptr<ScriptServer> script_;
  static inline std::string token_;
};

TEST_F(UpkeepTest, OnlineSwitch) {
  auto r = call("POST", "start/online");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.hasHeader("Content-Type"));
  // Order matters: the database unit is disabled and stopped before the buffer and the uplink are
  // each enabled and then started.
  EXPECT_EQ(gw().calls("sudo"),
            lines({"systemctl disable tarvo-influx.service", "systemctl stop tarvo-influx.service",
                   "systemctl enable tarvo-buffer.service", "systemctl start tarvo-buffer.service",
                   "systemctl enable tarvo-amqp.service", "systemctl start tarvo-amqp.service"}));
}

TEST_F(UpkeepTest, LocalSwitchRunsTheVerifiedScript) {
  // The server is shared by the whole suite, so only the change in its request count is checked.
  const int before = script_->requests();
  auto r = call("POST", "start/local");
  EXPECT_EQ(r.status, 200) << r.body << r.error;
  EXPECT_EQ(r.body, "");
  auto sudo = gw().calls("sudo");
  // Eight steps are expected: apt update, four buffer and uplink steps, the download, then enable
  // and start of the database unit. Running the script itself is not one of the sudo calls.
  ASSERT_EQ(sudo.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(sudo.begin(), sudo.begin() + 5),
            lines({"apt update", "systemctl disable tarvo-buffer.service",
                   "systemctl stop tarvo-buffer.service", "systemctl disable tarvo-amqp.service",
                   "systemctl stop tarvo-amqp.service"}));
  const std::string head = "curl --fail --silent --show-error --location --output ";
  const std::string tail = " --url " + script_->origin() + "/install_influx.sh";
  ASSERT_TRUE(sudo[5].starts_with(head) && sudo[5].ends_with(tail)) << sudo[5];
  // The path is whatever lies between head and tail: with head length h and tail length t it
  // starts at character h and runs size - h - t characters.
  const std::string file = sudo[5].substr(head.size(), sudo[5].size() - head.size() - tail.size());
  EXPECT_TRUE(file.starts_with("/tmp/tarvo-install.")) << file;
  // A grandparent of /tmp means the file sits inside its own tarvo-install.* directory directly
  // under /tmp, not in /tmp itself.
  EXPECT_EQ(fs::path(file).parent_path().parent_path(), "/tmp");
  EXPECT_EQ(sudo[6], "systemctl enable tarvo-influx.service");
  EXPECT_EQ(sudo[7], "systemctl start tarvo-influx.service");
  // The script ran from the downloaded file, which is gone with its directory.
  EXPECT_EQ(readFile(kRanMarker), file + "\n");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(fs::exists(fs::path(file).parent_path()));
  EXPECT_EQ(script_->requests(), before + 1);
}

TEST_F(UpkeepTest, LocalSwitchRefusesAScriptWithAnotherDigest) {
  const std::string tampered = kScript + "echo extra\n";
  script_->set(tampered);
  const int before = script_->requests();
  auto r = call("POST", "start/local");
  EXPECT_EQ(r.status, 500);
  // The error text ends in a newline, which appears in the JSON as the escape \n; the two digests
  // are those of the served script and the configured one.
  EXPECT_EQ(r.body, "{\"error\":\"install influx failed: SHA-256 mismatch: got " +
                        sha256Hex(tampered) + ", expected " + sha256Hex(kScript) + "\\n\"}");
  // The script is still fetched once, because its digest can only be compared after the download.
  EXPECT_EQ(script_->requests(), before + 1);
  EXPECT_FALSE(fs::exists(kRanMarker));
  auto systemctl = gw().calls("systemctl");
  EXPECT_EQ(systemctl.size(), 4u);  // buffer and uplink stopped, the database not started
  for (const auto& c : systemctl)
    EXPECT_EQ(c.find("tarvo-influx"), std::string::npos) << c;
  // Nothing is left in the temporary directory.
  for (const auto& e : fs::directory_iterator("/tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("tarvo-install.")) << e.path();
}

TEST_F(UpkeepTest, FailingStepEndsTheSwitch) {
  gw().fake("systemctl",
            "[ \"$1\" = stop ] && { echo \"Failed to stop $2: Access denied\" >&2; exit 4; }\n"
            "exit 0");
  const int before = script_->requests();
  auto r = call("POST", "start/local");
  EXPECT_EQ(r.status, 500);
  // The error combines the step's name, the exit status and the program's stderr.
  EXPECT_EQ(r.body,
            R"({"error":"stop buffer failed: exit status 4\nFailed to stop tarvo-buffer.service: )"
            R"(Access denied\n"})");
  // Nothing after the failing stop runs: no uplink steps, no download and no database start.
  EXPECT_EQ(gw().calls("sudo"), lines({"apt update", "systemctl disable tarvo-buffer.service",
                                       "systemctl stop tarvo-buffer.service"}));
  EXPECT_EQ(gw().calls("apt"), lines({"update"}));
  EXPECT_EQ(script_->requests(), before);
  EXPECT_FALSE(fs::exists(kRanMarker));
}

// Only "active" gives true; another word with exit 0 gives false; a nonzero exit gives 500 with
// the status and the printed text.
TEST_F(UpkeepTest, ModeCheck) {
  struct Case {
    const char* script;
    int status;
    const char* body;
  };
  for (const Case& c : {
           Case{"echo active", 200, R"({"message":true})"},
           Case{"echo reloading", 200, R"({"message":false})"},
           Case{"echo inactive; exit 3", 500,
                R"({"error":"systemctl check: exit status 3\ninactive\n"})"},
       }) {
    SCOPED_TRACE(c.script);
    gw().fake("systemctl", c.script);
    auto r = call("GET", "start/check");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The check runs systemctl directly, not through sudo.
  EXPECT_TRUE(gw().calls("sudo").empty());
  // front() is the first call of all three cases, since the log is cleared only in SetUp.
  EXPECT_EQ(gw().calls("systemctl").front(), "is-active tarvo-buffer.service");
}

// Each case writes apt-cache policy output for each package and expects a status and body from
// four routes: the installed and candidate versions of the gateway and the webapp.
TEST_F(UpkeepTest, Versions) {
  struct Case {
    const char* gateway;  // apt-cache policy output for each package
    const char* webapp;
    int status[4];  // gateway, webapp, latest gateway, latest webapp
    const char* body[4];
  };
  const char* const routes[] = {"version/gateway", "version/webapp", "version/latest/gateway",
                                "version/latest/webapp"};
  for (const Case& c : {
           // Here "(none)" as the installed version gives 404, and as the candidate gives 500. The
           // second case expects "(keine)" under German labels to count as no installed version,
           // while "(keine)" under an English label is returned as a version. The third case
           // expects empty or unrecognised output to fail on every route.
           Case{"tarvo-gateway:\n  Installed: 1:1.4.2-1\n  Candidate: 1:1.5.0-1\n",
                "tarvo-gateway-webapp:\n  Installed: (none)\n  Candidate: (none)\n",
                {200, 404, 200, 500},
                {R"({"message":"1:1.4.2-1"})",
                 R"({"error":"no candidate version for tarvo-gateway-webapp"})",
                 R"({"message":"1:1.5.0-1"})",
                 R"({"error":"no candidate version for tarvo-gateway-webapp"})"}},
           Case{"tarvo-gateway:\n  Installiert:           (keine)\n"
                "  Installationskandidat: 2.0\n",
                "  Installed: (keine)\n  Candidate: 3.0\n",
                {404, 200, 200, 200},
                {R"({"error":"no candidate version for tarvo-gateway"})",
                 R"x({"message":"(keine)"})x", R"({"message":"2.0"})", R"({"message":"3.0"})"}},
           Case{"",
                "N: Unable to locate package tarvo-gateway-webapp\n",
                {500, 500, 500, 500},
                {R"({"error":"candidate version not found"})",
                 R"({"error":"candidate version not found"})",
                 R"({"error":"candidate version not found"})",
                 R"({"error":"candidate version not found"})"}},
       }) {
    SCOPED_TRACE(c.gateway);
    writeFile(gw().binDir() / "policy-tarvo-gateway", c.gateway);
    writeFile(gw().binDir() / "policy-tarvo-gateway-webapp", c.webapp);
    gw().fake("apt-cache", "echo 'W: on standard error' >&2\ncat \"$(dirname \"$0\")/policy-$2\"");
    for (int i = 0; i < 4; ++i) {
      auto r = call("GET", routes[i]);
      EXPECT_EQ(r.status, c.status[i]) << routes[i];
      EXPECT_EQ(r.body, c.body[i]) << routes[i];
    }
  }
  // Entries 0 and 1 come from the first case's first two routes, so each route asks about its own
  // package.
  EXPECT_EQ(gw().calls("apt-cache")[0], "policy tarvo-gateway");
  EXPECT_EQ(gw().calls("apt-cache")[1], "policy tarvo-gateway-webapp");
  EXPECT_TRUE(gw().calls("sudo").empty());

  // On a nonzero exit the error names only the command and the status, not the printed E: line.
  gw().fake("apt-cache", "echo 'E: cache broken'; exit 100");
  for (const char* route : routes) {
    auto r = call("GET", route);
    EXPECT_EQ(r.status, 500) << route;
    EXPECT_EQ(r.body, R"({"error":"apt-cache policy: exit status 100"})") << route;
  }
}

// Expects apt update, then both installs, then a restart of the web API service, in that order;
// the first failing step ends the update.
TEST_F(UpkeepTest, Update) {
  auto r = call("POST", "update");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(gw().calls("sudo"), lines({"apt update", "apt install -y tarvo-gateway",
                                       "apt install -y tarvo-gateway-webapp",
                                       "systemctl restart tarvo-webapi.service"}));

  gw().clearCalls();
  // apt fails only for install and prints on stdout; that message appears in the error body.
  gw().fake("apt",
            "[ \"$1\" = install ] && { echo 'E: Sub-process /usr/bin/dpkg returned an "
            "error code (1)'; exit 100; }\nexit 0");
  auto failed = call("POST", "update");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"install tarvo-gateway: exit status 100\nE: Sub-process )"
                         R"(/usr/bin/dpkg returned an error code (1)\n"})");
  // After the gateway install fails, neither the webapp install nor the restart runs.
  EXPECT_EQ(gw().calls("sudo"), lines({"apt update", "apt install -y tarvo-gateway"}));
  EXPECT_TRUE(gw().calls("systemctl").empty());
}

TEST_F(UpkeepTest, Storage) {
  // The real df, on the file system of the service's working directory.
  auto r = call("GET", "storage");
  EXPECT_EQ(r.status, 200);
  const std::string open = R"({"message":")", close = R"(%"})";
  // Requiring the size to exceed prefix plus suffix leaves at least one character between them, so
  // an empty percentage fails here rather than passing the digit check.
  ASSERT_TRUE(r.body.size() > open.size() + close.size() && r.body.starts_with(open) &&
              r.body.ends_with(close))
      << r.body;
  const std::string digits = r.body.substr(open.size(), r.body.size() - open.size() - close.size());
  // npos from find_first_not_of means every character is a digit.
  EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << r.body;

  // The long device name pushes df's numbers onto a second line; the route answers "N.A." rather
  // than reading them from the wrapped line.
  gw().fake("df",
            "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
            "echo '/dev/mapper/a-name-too-long-for-its-column'\n"
            "echo '   100 42 58 42% /'");
  EXPECT_EQ(call("GET", "storage").body, R"({"message":"N.A."})");
  // $2 is the path df was given, so the error shows "." and confirms the call was "df -k .".
  gw().fake("df", "echo \"df: $2: No such file or directory\" >&2; exit 1");
  auto failed = call("GET", "storage");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(
      failed.body,
      R"({"error":"storage check failed: exit status 1\ndf: .: No such file or directory\n"})");
  // back() is the call from the failing case.
  EXPECT_EQ(gw().calls("df").back(), "-k .");
}

// Starts from an empty log directory holding the sample logs plus extra files, and expects only
// kern.log and the emptied syslog.d to remain.
TEST_F(UpkeepTest, CleanUpLogsThenReboot) {
  const fs::path log = kLogDir;
  for (const auto& e : fs::directory_iterator(log))
    fs::remove_all(e.path());
  fs::copy(sourceDir() / "sample/log", log, fs::copy_options::recursive);
  // Command substitutions, backticks, quotes and a glob in one name: if any shell expanded it,
  // itest-pwned would appear in the working directory, and the file is gone afterwards only if rm
  // got the name whole.
  const std::string odd = "syslog odd $(touch itest-pwned); `touch itest-pwned` 'q' \"x\" *.log";
  for (const std::string& rel :
       std::vector<std::string>{"syslog", "syslog.1", "syslog.2.gz", "daemon.log", "kern.log",
                                "syslog.d/syslog.old", odd})
    writeFile(log / rel, "line\n");
  auto r = call("POST", "clean/logs");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"message":true})");
  std::vector<std::string> want;
  // The expected removals are in byte order: "syslog" comes before the odd name, whose space
  // (0x20) sorts before the '.' of "syslog.1".
  for (const std::string& rel :
       std::vector<std::string>{"amqpLogs.log", "bufferLogs.log", "daemon.log", "opcuaLogs_1.log",
                                "syslog", odd, "syslog.1", "syslog.2.gz", "syslog.d/syslog.old"})
    want.push_back("rm -r /var/log/" + rel);
  EXPECT_EQ(gw().calls("sudo"), want);
  EXPECT_EQ(gw().calls("reboot"), lines({"now"}));
  std::vector<std::string> left;
  // The recursive listing includes syslog.d itself, which stays even though its only file is
  // removed.
  for (const auto& e : fs::recursive_directory_iterator(log))
    left.push_back(e.path().lexically_relative(log).string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, lines({"kern.log", "syslog.d"}));
  EXPECT_FALSE(fs::exists(gw().workDir() / "itest-pwned"));

  // Nothing left to remove: still a reboot.
  gw().clearCalls();
  // With nothing left to delete no rm runs, and the reboot still happens.
  EXPECT_EQ(call("POST", "clean/logs").body, R"({"message":true})");
  EXPECT_TRUE(gw().calls("sudo").empty());
  EXPECT_EQ(gw().calls("reboot"), lines({"now"}));

  // A removal that fails: no reboot.
  writeFile(log / "alarmLogs.1", "x\n");
  gw().clearCalls();
  // $3 is the path, since the arguments are rm, -r and the path.
  gw().fake("sudo", "echo \"rm: cannot remove '$3': Read-only file system\" >&2; exit 1");
  auto failed = call("POST", "clean/logs");
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"rm Logs failed: exit status 1\nrm: cannot remove )"
                         R"('/var/log/alarmLogs.1': Read-only file system\n"})");
  // A failed removal ends the clean-up before the reboot.
  EXPECT_TRUE(gw().calls("reboot").empty());
}

TEST_F(UpkeepTest, Reboot) {
  // Neither a body nor a query reaches the command.
  auto r = http("POST", "/api/v2/system/reboot?when=later", {{"Authorization", "Bearer " + token_}},
                "now; rm -rf /");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"message":"Success"})");
  EXPECT_EQ(gw().calls("reboot"), lines({"now"}));

  gw().fake("reboot", "echo 'Failed to talk to init daemon.' >&2; exit 1");
  auto failed = call("POST", "reboot");
  EXPECT_EQ(failed.status, 500);
  // Unlike the switch steps, this error holds only the exit status, not the stderr line.
  EXPECT_EQ(failed.body, R"({"error":"exit status 1"})");
}

// Without a configured digest the local switch downloads nothing and runs
// nothing: not even the steps before the install, which would stop the buffer
// and the uplink and leave the gateway with no data path.
TEST_F(GatewayTest, LocalSwitchWithoutDigestRunsNothing) {
  // A fresh gateway of its own, started with an install origin but no digest; the script server
  // lives until the test ends.
  ScriptServer script;
  script.set(kScript);
  fs::remove(kRanMarker);
  ASSERT_TRUE(gw.start({.env = {{"INFLUX_INSTALL_ORIGIN", script.origin()}}})) << gw.stderrText();
  auto r =
      http("POST", "/api/v2/system/start/local", {{"Authorization", "Bearer " + loginToken()}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"install influx failed: INFLUX_INSTALL_SHA256 is not set, and an )"
                    R"(install script is only run after its digest has been checked\n"})");
  // Zero requests shows that the digest check comes before any download.
  EXPECT_EQ(script.requests(), 0);
  EXPECT_FALSE(fs::exists(kRanMarker));
  // Neither the apt update nor the buffer and uplink steps ran.
  EXPECT_EQ(gw.calls("sudo"), std::vector<std::string>{});
  EXPECT_EQ(gw.calls("systemctl"), std::vector<std::string>{});
}

}  // namespace
