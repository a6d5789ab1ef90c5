// Host network endpoints through the real server: wired connections, IPv4
// settings, the routing table (real kernel routes on a veth pair in the test's
// own network namespace), the time server and the diagnostics, with stand-ins
// for nmcli, systemctl and the diagnostic tools.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/command.hpp"
#include "harness.hpp"
#include "stand_in.hpp"
#include "temp_dir.hpp"
#include "wait.hpp"

namespace {

using namespace itest;
namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// Written into the shared server's .env as NTP_PROBE_HOST, and expected as ntpdig's argument in
// Diagnostics when the ntp body is "" or null.
constexpr const char* kProbeHost = "ntp.example.test";

class NetworkTest : public SharedGatewayTest {
 protected:
  // The default probe host comes from .env.
  static void SetUpTestSuite() {
    // The .env text comes out as "NTP_PROBE_HOST=ntp.example.test\n"; the server reads its default
    // probe host from it.
    startShared({.dotenv = std::string("NTP_PROBE_HOST=") + kProbeHost + "\n"});
    // If the server did not start, token_ stays empty and each test's SetUp stops at the
    // ASSERT_FALSE on it.
    if (gw().running()) token_ = loginToken();
  }

  void SetUp() override {
    SharedGatewayTest::SetUp();
    ASSERT_FALSE(token_.empty());
    // By default nmcli and systemctl succeed and print nothing; tests that need output install
    // their own script.
    for (const char* name : {"nmcli", "systemctl"})
      gw().fake(name, "exit 0");
    // Each diagnostic tool prints "<name> ran", so a ping request answers {"message":"ping
    // ran\n"}, as Diagnostics expects.
    for (const char* name : {"ping", "nslookup", "ntpdig", "ntpdate"})
      gw().fake(name, std::string("echo '") + name + " ran'");
    // The host's own time-service files must not decide anything here.
    for (const char* f : {"/etc/ntpsec/ntp.conf", "/etc/ntp.conf", "/etc/systemd/timesyncd.conf"})
      fs::remove(f);
    gw().clearCalls();
  }

  static Response call(const std::string& method, const std::string& path,
                       const std::string& body = {}) {
    // Every path here is below /api/v2/system/networks and carries the suite's bearer token; an
    // empty path asks for the list itself.
    return http(method, "/api/v2/system/networks" + path, {{"Authorization", "Bearer " + token_}},
                body);
  }

  // A list endpoint answers null when nmcli (running `nothing`) finds nothing, and 500 with
  // the runner's text when nmcli fails.
  static void expectNullThenFailure(const std::string& path, const std::string& nothing) {
    gw().fake("nmcli", nothing);
    auto none = call("GET", path);
    EXPECT_EQ(none.status, 200) << path;
    EXPECT_EQ(none.body, R"({"message":null})");
    // Only nmcli's exit status reaches the body; its stderr text does not appear in the error.
    gw().fake("nmcli", "echo 'Error: NetworkManager is not running.' >&2; exit 8");
    auto failed = call("GET", path);
    EXPECT_EQ(failed.status, 500) << path;
    EXPECT_EQ(failed.body, R"({"error":"exit status 8"})");
  }

  // A file the stand-ins look at, in the server's scratch working directory.
  static fs::path marker() { return gw().workDir() / "marker"; }

  // Static so the static SetUpTestSuite can set it and each test of the suite reads the same
  // token.
  static inline std::string token_;
};

TEST_F(NetworkTest, Networks) {
  // The list names two ethernet UUIDs and one wireless one, and prints a further ethernet UUID on
  // stderr only; u2 has just a name and a method.
  gw().fake("nmcli",
            "case \"$1 $2 $3\" in\n"
            "  '-t -f UUID,TYPE') printf 'u1:802-3-ethernet\\nw1:802-11-wireless\\n"
            "u2:802-3-ethernet\\n'; echo 'u9:802-3-ethernet' >&2 ;;\n"
            "  'con show u1') printf 'connection.id:    Wired connection 1\\n"
            "GENERAL.STATE:    activated\\nipv4.method:      manual\\n"
            "IP4.ADDRESS[1]:   192.168.1.10/24\\nIP4.GATEWAY:      192.168.1.1\\n"
            "IP4.DNS[1]:       192.168.1.2\\nGENERAL.HWADDR:   52:54:00:12:34:56\\n' ;;\n"
            "  'con show u2') printf 'connection.id: spare\\nipv4.method: auto\\n' ;;\n"
            "esac");
  auto r = call("GET", "");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
  // Only u1 and u2 appear, in list order; fields u2 lacks come out as empty strings, and "active"
  // is taken from GENERAL.STATE.
  EXPECT_EQ(r.body,
            R"({"message":[{"name":"Wired connection 1","active":"activated","method":"manual",)"
            R"("dns":"192.168.1.2","gateway":"192.168.1.1","address":"192.168.1.10/24"},)"
            R"({"name":"spare","active":"","method":"auto","dns":"","gateway":"","address":""}]})");
  // w1 and the stderr-only u9 are never asked about: only ethernet UUIDs from stdout get a "con
  // show".
  EXPECT_EQ(gw().argv("nmcli"), (Calls{{"-t", "-f", "UUID,TYPE", "con", "show"},
                                       {"con", "show", "u1"},
                                       {"con", "show", "u2"}}));

  // A script that exits 0 and prints nothing makes the list empty, which answers null rather than
  // [].
  expectNullThenFailure("", "exit 0");
}

TEST_F(NetworkTest, SetInterface) {
  // The connection name comes from the decoded path, not from the body's "name" field, as the argv
  // below shows.
  auto r = call("PUT", "/Wired%20connection%201",
                R"({"name":"x","method":"manual","address":"192.168.1.10/24",)"
                R"("gateway":"192.168.1.1","dns":""})");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Configuration updated successfully");
  // The change is applied in three steps: mod with all four ipv4 fields, then down, then up.
  EXPECT_EQ(gw().argv("nmcli"),
            (Calls{{"con", "mod", "Wired connection 1", "ipv4.method", "manual", "ipv4.addresses",
                    "192.168.1.10/24", "ipv4.gateway", "192.168.1.1", "ipv4.dns", ""},
                   {"con", "down", "Wired connection 1"},
                   {"con", "up", "Wired connection 1"}}));

  gw().clearCalls();
  gw().fake("nmcli", "[ \"$2\" = down ] && { echo 'Error: not active.' >&2; exit 10; }\nexit 0");
  auto down = call("PUT", "/lan", R"({"method":"auto"})");
  EXPECT_EQ(down.status, 500);
  EXPECT_EQ(down.body, R"({"error":"nmcli down: exit status 10"})");
  // With method auto and no other fields, gateway and addresses are cleared before the method is
  // set, and "up" is never run after "down" failed.
  EXPECT_EQ(
      gw().argv("nmcli"),
      (Calls{{"con", "mod", "lan", "ipv4.gateway", "", "ipv4.addresses", "", "ipv4.method", "auto"},
             {"con", "down", "lan"}}));
}

TEST_F(NetworkTest, SetInterfaceRefusesInputThatWouldChangeTheCommand) {
  struct Case {
    const char* path;
    const char* body;
    const char* error;
  };
  // Bad JSON or a wrong field type, refused names, and an address starting with "-" all answer 400
  // with their own message.
  const Case cases[] = {
      {"/lan", "", "invalid JSON body"},
      {"/lan", "[1]", "invalid JSON body"},
      {"/lan", R"({"address":7})", "invalid JSON body"},
      {"/-lan", R"({"method":"auto"})", "invalid connection name"},
      {"/--ask", R"({"method":"auto"})", "invalid connection name"},
      {"/uuid", R"({"method":"auto"})", "invalid connection name"},
      {"/he", R"({"method":"auto"})", "invalid connection name"},
      {"/lan", R"({"method":"manual","address":"--show-secrets"})", "invalid IPv4 setting"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.body);
    auto r = call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":")" + std::string(c.error) + R"("})");
  }
  // No refused request reaches nmcli at all, so validation happens before the first command.
  EXPECT_TRUE(gw().calls("nmcli").empty());
}

// Runs `ip` with the arguments; the test fails when it does.
void ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Output is captured combined so a failing ip shows its complaint in the assertion message; ten
  // seconds bounds each call.
  auto out = tarvo::cmd::run(
      argv, {.capture = tarvo::cmd::Capture::kCombined, .timeout = std::chrono::seconds(10)});
  ASSERT_TRUE(out.has_value()) << out.error().message() << ": " << out.error().output();
}

TEST_F(NetworkTest, RoutingTableFromTheKernel) {
  // Documentation addresses on a veth pair that lives only in this namespace.
  ip({"link", "add", "rt0", "type", "veth", "peer", "name", "rt1"});
  // The destructor runs however the test leaves, including an early return from a failed ASSERT.
  struct Cleanup {
    // Deleting rt0 takes rt1 and the routes with it; should it fail, the next test's "link
    // add" says so.
    ~Cleanup() { (void)tarvo::cmd::run({"ip", "link", "del", "rt0"}); }
  } cleanup;
  ip({"link", "set", "rt0", "up"});
  ip({"link", "set", "rt1", "up"});
  ip({"addr", "add", "192.0.2.1/24", "dev", "rt0"});
  ip({"addr", "add", "198.51.100.1/24", "dev", "rt1"});
  ip({"route", "add", "203.0.113.0/24", "via", "192.0.2.254", "dev", "rt0"});
  ip({"route", "add", "default", "via", "192.0.2.254", "dev", "rt0"});

  // rt1 is not a device the connection manager knows; "RT0" is not rt0.
  gw().fake("nmcli", "printf 'rt0\\nlo\\nRT0\\n'");
  auto r = call("GET", "/routing");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body,
            R"({"message":[)"
            R"({"destination":"0.0.0.0","gateway":"192.0.2.254","genmask":"0.0.0.0",)"
            R"("flags":"0003","refcnt":"0","use":"0","interface":"rt0"},)"
            R"({"destination":"192.0.2.0","gateway":"0.0.0.0","genmask":"255.255.255.0",)"
            R"("flags":"0001","refcnt":"0","use":"0","interface":"rt0"},)"
            R"({"destination":"203.0.113.0","gateway":"192.0.2.254","genmask":"255.255.255.0",)"
            R"("flags":"0003","refcnt":"0","use":"0","interface":"rt0"}]})");
  // One nmcli call lists the devices; the routes themselves come from the kernel, not from nmcli.
  EXPECT_EQ(gw().argv("nmcli"), (Calls{{"-t", "-f", "DEVICE", "device"}}));

  // A device with no routes in this namespace yields an empty result, answered as null.
  expectNullThenFailure("/routing", "printf 'eth9\\n'");
}

TEST_F(NetworkTest, SaveNTP) {
  // The unit query answers "enabled" only for ntpsec.service; any other systemctl call fails while
  // the marker file exists.
  gw().fake("systemctl",
            "if [ \"$1\" = list-unit-files ]; then\n"
            "  [ \"$5\" = ntpsec.service ] && { echo 'ntpsec.service enabled enabled'; exit 0; }\n"
            "  exit 1\n"
            "fi\n"
            "[ -f " +
                marker().string() +
                " ] && exit 1\n"
                "exit 0");
  writeFile("/etc/systemd/timesyncd.conf", "[Time]\n");  // the unit decides
  // The save drops the existing pool line, keeps the commented server line, and appends a blank
  // line plus its own pool line.
  writeFile("/etc/ntpsec/ntp.conf",
            "driftfile /var/lib/ntpsec/ntp.drift\npool 0.debian.pool.ntp.org iburst\n"
            "#server ntp.example.org\n");
  ASSERT_EQ(::chmod("/etc/ntpsec/ntp.conf", 0640), 0);

  // The surrounding spaces are trimmed: the file gets "pool time.example iburst".
  auto r = call("POST", "/ntp", R"(" time.example ")");
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(readFile("/etc/ntpsec/ntp.conf"),
            "driftfile /var/lib/ntpsec/ntp.drift\n#server ntp.example.org\n\n"
            "pool time.example iburst\n");
  struct stat st {};
  ASSERT_EQ(::stat("/etc/ntpsec/ntp.conf", &st), 0);
  // The rewrite keeps the file's mode of 0640.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(readFile("/etc/systemd/timesyncd.conf"), "[Time]\n");
  // One unit-file query picks the backend, then only that unit is restarted; timesyncd.conf is
  // left as it was.
  EXPECT_EQ(
      gw().argv("systemctl"),
      (Calls{{"list-unit-files", "--type=service", "--no-legend", "--no-pager", "ntpsec.service"},
             {"restart", "ntpsec.service"}}));

  const std::string before = readFile("/etc/ntpsec/ntp.conf");
  gw().clearCalls();
  for (const char* body : {"", R"({"server":"a"})", "42"}) {
    auto bad = call("POST", "/ntp", body);
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.body, R"({"error":"invalid JSON body"})");
  }
  // A JSON null or a bad string is a 500, unlike non-string JSON, which is a 400; a space, a
  // newline or a leading "-" are each refused.
  for (const char* body : {R"("")", "null", R"("a b")", R"("a\nserver evil.example")", R"("-4")"}) {
    auto bad = call("POST", "/ntp", body);
    EXPECT_EQ(bad.status, 500) << body;
    EXPECT_EQ(bad.body, R"({"error":"invalid NTP server"})");
  }
  EXPECT_TRUE(gw().calls("systemctl").empty());
  EXPECT_EQ(readFile("/etc/ntpsec/ntp.conf"), before);

  // With the marker present the restart fails, yet the file has already been rewritten, as the
  // check below shows.
  writeFile(marker(), "");
  auto failed = call("POST", "/ntp", R"("other.example")");
  fs::remove(marker());
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"restart ntpsec.service: exit status 1"})");
  EXPECT_NE(readFile("/etc/ntpsec/ntp.conf").find("pool other.example iburst\n"),
            std::string::npos);

  // With every unit query failing and no config files left, no backend is found.
  gw().fake("systemctl", "exit 1");
  for (const char* f : {"/etc/ntpsec/ntp.conf", "/etc/systemd/timesyncd.conf"})
    fs::remove(f);
  auto nothing = call("POST", "/ntp", R"("time.example")");
  EXPECT_EQ(nothing.status, 500);
  EXPECT_EQ(nothing.body, R"({"error":"no supported time sync backend detected"})");
}

TEST_F(NetworkTest, Diagnostics) {
  struct Case {
    const char* option;
    const char* body;
    const char* tool;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"ping", R"("192.0.2.1")", "ping", {"-c", "4", "192.0.2.1"}},
      {"dns", R"("example.com")", "nslookup", {"example.com"}},
      {"domain", R"("::1")", "nslookup", {"::1"}},
      {"ntp", R"("time.example")", "ntpdig", {"-q", "time.example"}},
      {"ntp", R"("")", "ntpdig", {"-q", kProbeHost}},
      {"ntp", "null", "ntpdig", {"-q", kProbeHost}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.body);
    gw().clearCalls();
    auto r = call("POST", std::string("/cmd/") + c.option, c.body);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, R"({"message":")" + std::string(c.tool) + R"( ran\n"})");
    EXPECT_EQ(gw().argv(c.tool), Calls{c.argv});
  }

  gw().clearCalls();
  struct Refused {
    const char* option;
    const char* body;
    int status;
    const char* error;
  };
  // The option name is case-sensitive: "Ping" is an unknown option, while a bad host on a known
  // option is a 500.
  const Refused refused[] = {
      {"ping", R"({"host":"192.0.2.1"})", 400, "invalid JSON body"},
      {"ping", "", 400, "invalid JSON body"},
      {"Ping", R"("192.0.2.1")", 500, "unknown command option: Ping"},
      {"ping", R"("-f")", 500, "invalid host"},
      {"dns", R"("")", 500, "invalid host"},
      {"dns", R"("a;reboot")", 500, "invalid host"},
      {"ntp", R"("  ")", 500, "invalid host"},
  };
  for (const Refused& c : refused) {
    SCOPED_TRACE(std::string(c.option) + " " + c.body);
    auto r = call("POST", std::string("/cmd/") + c.option, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, R"({"error":")" + std::string(c.error) + R"("})");
  }
  // None of the refused requests ran any tool.
  for (const char* tool : {"ping", "nslookup", "ntpdig", "ntpdate"})
    EXPECT_TRUE(gw().calls(tool).empty()) << tool;

  // A tool's own complaint is its answer.
  gw().fake("ping", "echo 'ping: nowhere.invalid: Name or service not known' >&2; exit 2");
  auto complaint = call("POST", "/cmd/ping", R"("nowhere.invalid")");
  EXPECT_EQ(complaint.status, 200);
  EXPECT_EQ(complaint.body, R"({"message":"ping: nowhere.invalid: Name or service not known\n"})");
  gw().fake("ping", "exit 1");
  auto silent = call("POST", "/cmd/ping", R"("192.0.2.1")");
  EXPECT_EQ(silent.status, 500);
  EXPECT_EQ(silent.body, R"({"error":"exec failed: exit status 1"})");
}

TEST_F(NetworkTest, ConcurrentRequests) {
  // Slow diagnostics each hold a thread of their own; the service keeps answering.
  gw().fake("ping", "sleep 2; echo done");
  constexpr int kSlow = 6;
  std::atomic<int> answered{0};
  std::vector<std::thread> slow;
  for (int i = 0; i < kSlow; ++i)
    slow.emplace_back([&] {
      auto r = call("POST", "/cmd/ping", R"("192.0.2.1")");
      if (r.status == 200 && r.body == R"({"message":"done\n"})") ++answered;
    });
  // Each ping sleeps two seconds, so seeing all six calls recorded means they are running at the
  // same time.
  EXPECT_TRUE(tarvo::test::waitFor([] { return gw().calls("ping").size() == kSlow; }));
  // The ping endpoint still answers while the six diagnostics are held.
  auto ping = http("GET", "/api/v2/system/ping");
  EXPECT_EQ(ping.status, 200);

  // Saves of the time server at the same moment are taken one after another: each adds
  // one blank line before its pool line, and none is lost.
  gw().fake("systemctl",
            "[ \"$1\" = list-unit-files ] && { echo 'ntp.service enabled'; exit 0; }\nexit 0");
  // The file has no pool line, so the first save adds "\npool ..." after "driftfile x\n".
  writeFile("/etc/ntp.conf", "driftfile x\n");
  constexpr int kSaves = 8;
  std::vector<std::thread> saves;
  for (int i = 0; i < kSaves; ++i)
    saves.emplace_back([i] {
      auto r = call("POST", "/ntp", "\"s" + std::to_string(i) + ".example\"");
      EXPECT_EQ(r.status, 200) << r.body;
    });
  for (auto& t : saves)
    t.join();
  const std::string conf = readFile("/etc/ntp.conf");
  // Each save removes the previous pool line and adds a blank line plus its own: 1 + 8 = 9
  // newlines. A lost save would leave fewer; which server ends up last is not fixed, hence only
  // "pool s".
  EXPECT_TRUE(conf.starts_with("driftfile x" + std::string(kSaves + 1, '\n') + "pool s")) << conf;

  for (auto& t : slow)
    t.join();
  // All six slow pings still finished with their full output.
  EXPECT_EQ(answered, kSlow);
}

// The one test that waits for the real limit.
TEST_F(NetworkTest, DiagnosticKilledAtTheLimitWithEverythingItStarted) {
  // The script prints a line, starts a background sleep, records its pid in the marker, then
  // blocks in a foreground sleep.
  gw().fake("ping",
            "echo 'PING 192.0.2.1'\nsleep 600 &\necho $! > " + marker().string() + "\nsleep 600");
  const auto start = std::chrono::steady_clock::now();
  auto r = call("POST", "/cmd/ping", R"("192.0.2.1")");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.status, 500) << r.error;
  EXPECT_EQ(r.body, R"({"error":"command timed out"})");
  // The answer comes only at the server's time limit, at least eight seconds in, not when the
  // script ends.
  EXPECT_GE(took, std::chrono::seconds(8));

  const std::string pid = readFile(marker());
  fs::remove(marker());
  ASSERT_FALSE(pid.empty());
  // This namespace's first process reaps orphans, so a killed one disappears.
  const fs::path proc = "/proc/" + std::to_string(std::stoi(pid));
  // The background sleep's /proc entry vanishing shows the kill reached it too, not only the
  // shell.
  EXPECT_TRUE(tarvo::test::waitFor([&] { return !fs::exists(proc); })) << proc;
}

}  // namespace

namespace {

// Guarded changes through the real programs, with stand-ins for nmcli and for
// the connection manager's checkpoints (busctl): the change under way is
// kept by the executor, so it outlives both processes, and its confirmation
// comes from another origin with the secret alone.
class GuardedChangeTest : public GatewayTest {
 protected:
  // The change is kept below /run, which every test of the run shares.
  void SetUp() override { fs::remove(kChangeFile); }
  // Removed after each test as well, so no pending change carries over into the next test sharing
  // /run.
  void TearDown() override { fs::remove(kChangeFile); }
  static constexpr const char* kChangeFile = "/run/tarvo-webapi/network-change.json";
  void startWithStandIns() {
    ASSERT_TRUE(gw.start());
    gw.fake("nmcli",
            "case \"$1 $2\" in\n"
            "  '-g GENERAL.DEVICES') echo eth0 ;;\n"
            "  '-g IP4.ADDRESS') echo 10.0.0.5/24 ;;\n"
            "esac");
    fs::create_directories(nmState());
    gw.fake("busctl", tarvo::test::busctlStandIn(nmState()));
    token_ = loginToken();
    ASSERT_FALSE(token_.empty());
  }
  fs::path nmState() const { return gw.workDir() / "nm"; }
  // Every change is the same manual address; only the query, such as ?rollback=30, varies.
  Response put(const std::string& query) {
    return http("PUT", "/api/v2/system/networks/Wired%20connection%201" + query, bearer(token_),
                R"({"method":"manual","address":"10.0.0.9/24","gateway":"10.0.0.1","dns":""})");
  }
  // No token is added here: each call passes its own headers, so origin and auth can be varied.
  Response call(const std::string& method, const std::string& path, Headers headers = {},
                const std::string& body = {}) {
    return http(method, "/api/v2/system/networks/pending" + path, headers, body);
  }
  // A non-200 answer becomes readable text, so a failed state check shows the status and body; the
  // state sits either under "change" or directly in the message.
  static std::string state(const Response& r) {
    if (r.status != 200) return "status " + std::to_string(r.status) + ": " + r.body;
    const boost::json::value v = boost::json::parse(r.body);
    const auto& m = v.at("message");
    const auto& change = m.as_object().contains("change") ? m.at("change") : m;
    return std::string(change.at("state").as_string());
  }
  std::string token_;
};

TEST_F(GuardedChangeTest, ConfirmedFromAnotherOriginAfterBothProcessesEnded) {
  startWithStandIns();
  EXPECT_EQ(put("?rollback=5").status, 400);
  EXPECT_EQ(put("?rollback=5").body,
            R"({"error":"rollback must be a whole number of seconds from 10 to 600"})");
  auto made = put("?rollback=30");
  ASSERT_EQ(state(made), "pending");
  const std::string secret(boost::json::parse(made.body).at("message").at("secret").as_string());
  // Making a change cost two busctl calls, looking up the device and creating the checkpoint.
  EXPECT_EQ(gw.calls("busctl").size(), 2u);  // the device, the checkpoint
  auto plain = put("");
  // While a change is pending, a plain change is refused with 409.
  EXPECT_EQ(plain.status, 409);
  EXPECT_EQ(plain.body, R"({"error":"a network change is pending: confirm or undo it first"})");

  // The front ends at once, its executor with it; both start again.
  gw.stop(SIGKILL);
  ASSERT_TRUE(gw.start());
  // After SIGKILL and restart the change is still pending, so its record outlived both processes.
  EXPECT_EQ(state(call("GET", "", bearer(token_))), "pending");

  // The page at the old address confirms at the new one: another origin, no token.
  Headers foreign{{"Origin", "http://10.0.0.5"}};
  Headers foreignWithToken = foreign;
  foreignWithToken.emplace_back("Authorization", "Bearer " + token_);
  // From a foreign origin the token is refused (403), so the secret is the only way to confirm
  // from there.
  EXPECT_EQ(call("POST", "/confirm", foreignWithToken).status, 403);
  EXPECT_EQ(call("POST", "/undo", foreign).status, 403);
  auto wrong = call("POST", "/confirm", foreign, R"({"secret":"guess"})");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.body, R"({"error":"invalid confirmation secret"})");
  auto kept = call("POST", "/confirm", foreign, R"({"secret":")" + secret + "\"}");
  EXPECT_EQ(state(kept), "confirmed");
  EXPECT_EQ(kept.header("Access-Control-Allow-Origin"), "*");
  // The secret works once: a second confirm with it is a 401.
  EXPECT_EQ(call("POST", "/confirm", foreign, R"({"secret":")" + secret + "\"}").status, 401);
  // A confirmed change can no longer be undone, and plain changes are accepted again.
  EXPECT_EQ(call("POST", "/undo", bearer(token_)).status, 409);
  EXPECT_EQ(put("").status, 200);
}

TEST_F(GuardedChangeTest, RolledBackByTheConnectionManagerWhileTheServiceWasDown) {
  startWithStandIns();
  // Ten seconds is the smallest rollback accepted, per the 400 message in the previous test.
  ASSERT_EQ(state(put("?rollback=10")), "pending");
  gw.stop(SIGKILL);
  tarvo::test::put(nmState() / "checkpoints", "");  // the deadline passed
  ASSERT_TRUE(gw.start());
  // The emptied checkpoint list is read at restart as the connection manager having rolled back.
  EXPECT_EQ(state(call("GET", "", bearer(token_))), "expired");
  auto late = call("POST", "/confirm", bearer(token_));
  // A late confirm answers 410 Gone rather than 409.
  EXPECT_EQ(late.status, 410);
  EXPECT_EQ(late.body, R"({"error":"the network change was rolled back at its deadline"})");
  // 600 is the largest rollback accepted; an expired change does not block a new one.
  ASSERT_EQ(state(put("?rollback=600")), "pending");
  EXPECT_EQ(state(call("POST", "/undo", bearer(token_))), "undone");
  // A GET after undo still reports the undone state.
  EXPECT_EQ(call("GET", "", bearer(token_)).body.find(R"("state":"undone")") != std::string::npos,
            true);
}

}  // namespace
