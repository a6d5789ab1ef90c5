// The executor boundary: the helper functions give the same answers through it
// as here; the executor refuses what breaks its rules, logs it and goes on
// serving; a front survives its executor's death.
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "common/seqpacket.hpp"
#include "common/tls.hpp"
#include "common/wire.hpp"
#include "config/paths.hpp"
#include "gateway_root.hpp"
#include "helper/amqp.hpp"
#include "helper/buffer.hpp"
#include "helper/exec_catalogue.hpp"
#include "helper/exec_client.hpp"
#include "helper/exec_server.hpp"
#include "helper/influx.hpp"
#include "helper/networks.hpp"
#include "helper/opcua.hpp"
#include "helper/services.hpp"
#include "helper/system.hpp"
#include "helper/tls_credentials.hpp"
#include "helper/verified_script.hpp"
#include "matchers.hpp"
#include "stderr_capture.hpp"
#include "wait.hpp"

namespace tarvo::helper::exec {
namespace {

using namespace std::chrono_literals;
using test::FailsWith;
using test::FailsWithKind;
using test::IsOk;

// A request as the front sends it.
std::string request(OpCode op, std::uint32_t id, const std::string& fields = "") {
  // The header carries only the operation and id; field bytes are appended raw, so a test can send
  // arguments that are cut short, too long or malformed.
  wire::Writer w(wire::Header{.op = static_cast<std::uint16_t>(op), .id = id});
  return w.take() + fields;
}

// One raw byte, used for small enumerations and counts and to overwrite single header bytes.
std::string byte(int b) {
  return std::string(1, static_cast<char>(b));
}

// An executor loop in this process (so that it sees the test's root), behind
// a listening socket in the test's directory.
class Executor : public test::GatewayRoot {
 protected:
  // The executor serves from a thread of this process, on a socket under the test's root, so it
  // sees the same files and scripted programs as a helper function called directly.
  void SetUp() override {
    GatewayRoot::SetUp();
    path_ = (root() / "executor.sock").string();
    auto listener = seqpacket::listenAt(path_);
    ASSERT_THAT(listener, IsOk());
    listener_ = std::move(*listener);
    // Only peers from allowedPeers() are served; this is set before the thread that receives
    // options_ starts.
    options_.allowed = allowedPeers();
    thread_ = std::thread([this] { serveListener(listener_.get(), options_); });
  }

  // Dropping the client first sends helper functions back to local work. Shutting the listener
  // down then ends the serving loop, so the join can return.
  void TearDown() override {
    (void)useExecutor(nullptr);
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    GatewayRoot::TearDown();
  }

  // From now on the helper functions cross to this executor.
  void cross() {
    // An empty program with a socket path makes the client connect to the socket served here
    // rather than start a program. AFrontOutlivesItsExecutor uses the opposite pair.
    auto client = std::make_unique<Client>(Client::Options{.program = "", .socketPath = path_});
    ASSERT_THAT(client->connect(), IsOk());
    (void)useExecutor(std::move(client));
  }

  // A raw connection for sending hand-built messages. On failure the test is marked failed and an
  // empty Fd is returned.
  Fd connection() {
    auto c = seqpacket::connectTo(path_);
    EXPECT_THAT(c, IsOk());
    return c ? std::move(*c) : Fd();
  }

  std::string path_;
  Fd listener_;
  ServeOptions options_;
  std::thread thread_;
};

// Every ported operation answers through the executor exactly as it does when
// performed here: the same value, or the same error text, kind and output.
TEST_F(Executor, AnswersAreThoseOfTheOperationPerformedHere) {
  // 200 KiB exceeds one message of 65,536 bytes, so the answer must be split over several messages
  // and joined again.
  const std::string big(200 * 1024, 'x');  // an answer of several messages
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::function<Result<std::string>()> call;
  };
  // Turns a Status into "ok" or its error, so operations without a value fit the same Case.
  auto asText = [](Status st) -> Result<std::string> {
    if (!st) return fail(st.error());
    return std::string("ok");
  };
  auto tail = [](const config::SiblingService& s) -> Result<std::string> {
    auto t = serviceLog(s);
    if (!t) return fail(t.error());
    return t->joined();
  };
  // Two credentials are made at the same moment for different names. Pairing A's chain with B's
  // key below gives a chain and a key that do not belong together.
  const std::time_t now = std::time(nullptr);
  const auto madeA = tls::makeSelfSigned("a.example", {}, now);
  const auto madeB = tls::makeSelfSigned("b.example", {}, now);
  ASSERT_TRUE(madeA && madeB);
  auto pem = [](const Result<tls::Credentials>& c) -> Result<std::string> {
    if (!c) return fail(c.error());
    return c->chain + c->key;
  };
  const Case cases[] = {
      {"storage",
       [&] {
         // df prints a header and one line, and CurrentStorageUsageHelper's answer comes from
         // them.
         standIn("df",
                 "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                 "echo '/dev/sda1 100 42 58 42% /'");
       },
       CurrentStorageUsageHelper},
      {"storage, df failing at length",
       [&] {
         // Prints 200 KiB of "x" and exits 1, so the error carries output longer than one message.
         standIn("df", "head -c " + std::to_string(big.size()) + " /dev/zero | tr '\\0' x\nexit 1");
       },
       CurrentStorageUsageHelper},
      {"storage, df missing",
       [&] {
         // With df removed and PATH holding only binDir(), the command cannot be found at all.
         std::filesystem::remove(binDir() / "df");
         ::setenv("PATH", binDir().c_str(), 1);
       },
       CurrentStorageUsageHelper},
      {"restart", [&] { argvRecorder("sudo"); }, [&] { return asText(RestartAmqpService()); }},
      {"restart refused",
       [&] { standIn("sudo", "echo 'sudo: a password is required' >&2\nexit 1"); },
       [&] { return asText(restartInfluxService()); }},
      {"log tail", [&] { test::put(logDir() / "amqpLogs.log", "one\r\ntwo\nthree"); },
       [&] { return tail(config::kAmqpService); }},
      {"log missing", [] {}, [&] { return tail(config::kBufferService); }},
      {"units shown",
       [&] {
         test::put(settingsDir() / "opcuaConfig_4.yaml", "");
         // printf repeats its format for each argument, giving one Id and LoadState block per unit
         // asked about.
         standIn("systemctl", "printf 'Id=%s\\nLoadState=loaded\\n\\n' \"$@\"");
       },
       [] { return perform<ShowUnits>({}); }},
      {"start", [&] { argvRecorder("sudo"); },
       [&] { return asText(startService(config::kBufferService)); }},
      {"connector stopped, refused", [&] { standIn("systemctl", "exit 4"); },
       [&] { return asText(stopOpcuaUnit("4")); }},
      {"log a directory", [&] { std::filesystem::create_directories(logDir() / "bufferLogs.log"); },
       [&] {
         return tail(config::kBufferService);
       }},  // Made by the first call (here), kept and read by the second (there).
      {"tls credentials", [] {}, [&] { return pem(openTlsCredentials()); }},
      {"tls key missing",
       [&] { test::put(config::tlsCertificateFile(), "-----BEGIN CERTIFICATE-----\n"); },
       [&] { return pem(openTlsCredentials()); }},
      // The front checks nothing here: the executor's own check refuses.
      {"tls replacement of another key", [] {},
       [&] {
         return asText(replaceTlsCredentialsFiles({madeA->chain, madeB->key}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // PATH is saved because a setUp may narrow it. It is restored only after both calls, so the
    // two search alike.
    const std::string path = ::getenv("PATH");
    // Prepared once, then called here and again through the executor, against the same files.
    c.setUp();
    (void)useExecutor(nullptr);
    const auto here = c.call();
    cross();
    const auto there = c.call();
    ::setenv("PATH", path.c_str(), 1);
    // On a mismatch, the message shows the local answer, either the value or the error text.
    ASSERT_EQ(there.has_value(), here.has_value()) << (here ? *here : here.error().message());
    if (here) {
      EXPECT_EQ(*there, *here);
    } else {
      // Errors must agree in text, kind, captured output and system code, not only in text.
      EXPECT_EQ(there.error().message(), here.error().message());
      EXPECT_EQ(there.error().kind(), here.error().kind());
      EXPECT_EQ(there.error().output(), here.error().output());
      EXPECT_EQ(there.error().code(), here.error().code());
    }
  }
  // Only the restart and start cases install sudo's recorder, and its records persist across
  // cases, so each call appears twice, once here and once there. "restart refused" replaced sudo
  // with a script that records nothing.
  EXPECT_EQ(argvCalls("sudo"), (std::vector<std::vector<std::string>>{
                                   {"systemctl", "restart", "tarvo-amqp.service"},
                                   {"systemctl", "restart", "tarvo-amqp.service"},
                                   {"systemctl", "start", "tarvo-buffer.service"},
                                   {"systemctl", "start", "tarvo-buffer.service"}}));
}

// Renders what a helper function returned, for comparing two of them: the
// value, or the error's text, kind, output and system code (and an OPC UA
// sequence's failed step).
std::string render(const Error& e) {
  // Folds the kind and system code into the text, so two errors render alike only when all four
  // parts agree.
  return "error [" + std::to_string(static_cast<int>(e.kind())) + " " +
         std::to_string(e.code().value()) + "] " + e.message() + " | output: " + e.output();
}
std::string render(const Status& st) {
  return st ? "ok" : render(st.error());
}
template <class T>
std::string render(const Result<T>& r) {
  if (!r) return render(r.error());
  // A log tail is compared by its joined text, which can itself fail; other values are compared as
  // JSON.
  if constexpr (std::is_same_v<T, LogTail>) {
    auto text = r->joined();
    return text ? "tail: " + *text : render(text.error());
  } else {
    return "value: " + json::write(*r);
  }
}
template <class T>
std::string render(const OpcuaResult<T>& r) {
  // An OPC UA failure also names, as an integer, the step of the sequence at which it failed.
  if (!r)
    return "step " + std::to_string(static_cast<int>(r.error().step)) + ": " +
           render(r.error().error);
  if constexpr (std::is_void_v<T>) {
    return "ok";
  } else {
    return "value: " + *r;
  }
}

// Every file below `dir` with its mode and content, in order of their paths.
std::string snapshot(const std::filesystem::path& dir, const std::vector<std::string>& skip) {
  std::vector<std::string> lines;
  // The entries are sorted below, so two trees render alike whatever order the file system lists
  // them in.
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    const std::string rel = std::filesystem::relative(e.path(), dir).string();
    // A prefix match, so "bin" also skips everything beneath bin.
    if (std::ranges::any_of(skip, [&](const std::string& s) { return rel.starts_with(s); }))
      continue;
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    std::string line = rel + " " + std::to_string(st.st_mode & 07777);
    // Only regular files add their content; directories and other entries show just their mode.
    if (e.is_regular_file()) line += " " + test::slurp(e.path());
    lines.push_back(std::move(line));
  }
  std::ranges::sort(lines);
  std::string out;
  for (const auto& l : lines)
    out += l + "\n";
  return out;
}

// Every operation of the catalogue, performed through the executor, answers as
// it does performed here and leaves the same files and the same host calls
// (each stand-in records its argument vectors in the root) behind.
TEST_F(Executor, EveryOperationLeavesWhatItLeavesPerformedHere) {
  namespace fs = std::filesystem;
  // units holds the files read by the systemctl script built from it; nm holds canned nmcli
  // answers.
  const fs::path units = root() / "units";
  const fs::path nm = root() / "nm";
  const std::string script = "echo installed\n";
  {
    // The script's digest goes into the install setting. curl below writes exactly this text, so
    // what it downloads has that digest.
    test::put(root() / "script", script);
    auto digest = fileSha256((root() / "script").string());
    ASSERT_THAT(digest, IsOk());
    ::setenv(kInstallDigestSetting, digest->c_str(), 1);
    ::setenv(kInstallOriginSetting, "https://downloads.example", 1);
  }
  // An nmcli answer is keyed by its first three arguments joined with spaces, as in "con show u1".
  // Each answer holds the text printed and the exit status.
  auto nmAnswer = [&](const std::string& key, const std::string& out, int status = 0) {
    test::put(nm / (key + ".out"), out);
    test::put(nm / (key + ".status"), std::to_string(status));
  };
  // The root as it was before each run: settings, logs, the time service's
  // file, units, NetworkManager's answers; the stand-ins' records gone.
  auto reset = [&] {
    // Everything under the root goes except the scripted programs and the socket the executor
    // thread still listens on.
    for (const auto& e : fs::directory_iterator(root())) {
      const std::string name = e.path().filename().string();
      if (name != "bin" && name != "executor.sock") fs::remove_all(e.path());
    }
    fs::create_directories(settingsDir());
    // Settings start from the sample files in the source tree, so every run edits the same
    // contents.
    fs::copy(fs::path(TARVO_SOURCE_DIR) / "sample/etc/tarvo-gateway", settingsDir(),
             fs::copy_options::recursive);
    test::put(logDir() / "amqpLogs.log", "a1\na2\n");
    test::put(logDir() / "opcuaLogs_1.log", "o1\r\no2");
    test::put(logDir() / "sub/syslog.1", "");
    test::put(logDir() / "auth.log", "");
    test::put(root() / "etc/systemd/timesyncd.conf", "[Time]\n#NTP=\n");
    fs::create_directories(stateDir());
    test::put(units / "tarvo-opcua@1.active", "");
    // The UUID,TYPE listing names the connections u1 and w1, and "con show u1" gives u1's details.
    nmAnswer("-t -f UUID,TYPE", "u1:802-3-ethernet\nw1:802-11-wireless\n");
    nmAnswer("con show u1",
             "connection.id: Wired connection 1\nGENERAL.STATE: activated\n"
             "ipv4.method: manual\nIP4.ADDRESS[1]: 10.0.0.5/24\nIP4.GATEWAY: 10.0.0.1\n");
  };
  // This sudo runs its own arguments, so commands behind it reach the recorders below and are
  // recorded there as well.
  argvRecorder("sudo", "exec \"$@\"");
  argvRecorder("systemctl", test::systemctlStandIn(units));
  const std::string nmDir = test::shellQuote(nm.string());
  // The script joins its first three arguments into the key. It prints the key's .out file and
  // exits with its .status when they exist; otherwise it prints nothing and exits 0.
  argvRecorder("nmcli", "key=\"$1 $2 $3\"\n[ -f " + nmDir + "/\"$key.out\" ] && cat " + nmDir +
                            "/\"$key.out\"\n[ -f " + nmDir + "/\"$key.status\" ] && exit $(cat " +
                            nmDir + "/\"$key.status\")\nexit 0");
  argvRecorder("apt", "echo 'apt: done'");
  argvRecorder("rm");
  argvRecorder("reboot");
  // curl writes to the path after --output. The text's trailing newline is cut and printf adds it
  // back, so the file equals script byte for byte.
  argvRecorder("curl",
               "while [ $# -gt 0 ]; do [ \"$1\" = --output ] && out=$2; shift; done\n"
               "printf '" +
                   script.substr(0, script.size() - 1) + "\\n' > \"$out\"");

  config::AMQPConfig amqp;
  amqp.Queue = "q2";
  amqp.URL.AMQP_HOST = "broker";
  config::BufferConfig buffer;
  buffer.MemoryBuffer = 7;
  buffer.CategoryPatterns = std::map<std::string, std::vector<std::string>>{{"flow", {"f_*"}}};
  config::InfluxConfig influx;
  influx.INFLUXDB_NAME = "db2";
  influx.DebugMode = true;
  config::OpcuaConfig opcua;
  opcua.Service_ID = "1";
  opcua.Description = "changed";
  opcua.GrpcUrls = std::vector<std::string>{"a:1", "b:2"};
  opcua.OpcuaOption.SamplingInterval = 0.125;
  opcua.OpcuaOption.Nodes =
      std::map<std::string, config::NodeMapping>{{"n", {"ns=1;s=x", "", "p"}}};
  // The same record under instance "7", for the case writing a new file.
  config::OpcuaConfig fresh = opcua;
  fresh.Service_ID = "7";
  config::Iface manual;
  manual.Method = "manual";
  manual.Address = "10.0.0.9/24";
  manual.Gateway = "10.0.0.1";

  struct Case {
    const char* what;
    std::function<void()> prepare;
    std::function<std::string()> call;
  };
  const Case cases[] = {
      {"amqp settings", [] {}, [&] { return render(helper::WriteAmqpConfig(amqp)); }},
      {"amqp settings missing", [&] { fs::remove(settingsDir() / "amqpConfig.yaml"); },
       [&] { return render(helper::WriteAmqpConfig(amqp)); }},
      {"buffer settings and restart", [] {},
       [&] { return render(helper::WriteBufferConfig(buffer)); }},
      {"influx settings and restart", [] {},
       [&] { return render(helper::WriteInfluxConfig(influx)); }},
      {"influx settings, restart refused",
       [&] { standIn("sudo", "echo 'sudo: a password is required' >&2\nexit 1"); },
       [&] { return render(helper::WriteInfluxConfig(influx)); }},
      {"amqp identity and virtual host", [] {},
       [&] { return render(helper::SetAmqpId("gw-1")) + render(helper::SetAmqpVhost("vh 1")); }},
      {"opcua settings", [] {}, [&] { return render(helper::WriteOpcuaConfig(opcua)); }},
      {"opcua settings of a new file", [] {},
       [&] { return render(helper::WriteOpcuaConfig(fresh)); }},
      {"opcua settings unreadable",
       [&] { test::put(settingsDir() / "opcuaConfig_1.yaml", "a: [\n"); },
       [&] { return render(helper::WriteOpcuaConfig(opcua)); }},
      {"opcua addition", [] {}, [&] { return render(helper::addOpcuaService(opcua)); }},
      {"opcua addition, listing unreadable",
       [&] { test::put(settingsDir() / "opcuaConfig_3.yaml", "a: b: c\n"); },
       [&] { return render(helper::addOpcuaService(opcua)); }},
      {"opcua nodes removed", [] {}, [&] { return render(helper::removeOpcuaNodes("1")); }},
      {"opcua nodes of no instance", [] {}, [&] { return render(helper::removeOpcuaNodes("9")); }},
      {"portal token", [] {},
       [&] { return render(helper::SetApiConfig("token-1", "https://portal.example//gw")); }},
      {"opcua status", [] {},
       [&] {
         // GetOpcuaStatus gives an integer, so the two statuses are joined as numbers. reset()
         // puts a units file for tarvo-opcua@1 and none for instance 2.
         return std::to_string(helper::GetOpcuaStatus("1")) +
                std::to_string(helper::GetOpcuaStatus("2"));
       }},
      {"opcua restart", [] {},
       [&] {
         return render(helper::RestartOpcuaService("1")) + render(helper::RestartOpcuaService("2"));
       }},
      {"opcua restart of all", [] {}, [&] { return render(helper::restartAllOpcuaServices()); }},
      {"opcua restart of all, one failing", [&] { test::put(units / "fail-restart", ""); },
       [&] { return render(helper::restartAllOpcuaServices()); }},
      {"opcua removal", [] {}, [&] { return render(helper::RemoveOpcuaService("1")); }},
      {"opcua log", [] {},
       [&] { return render(helper::opcuaLog("1")) + render(helper::opcuaLog("2")); }},
      {"networks", [] {}, [&] { return render(helper::GetNetworks()); }},
      {"networks failing",
       [&] { nmAnswer("-t -f UUID,TYPE", "Error: NetworkManager is not running.\n", 8); },
       [&] { return render(helper::GetNetworks()); }},
      {"ipv4 settings", [] {},
       [&] { return render(helper::SetIPv4Prop("Wired connection 1", manual)); }},
      {"ipv4 settings refused by nmcli",
       [&] { nmAnswer("con mod Wired connection 1", "Error: invalid IP address.\n", 2); },
       [&] { return render(helper::SetIPv4Prop("Wired connection 1", manual)); }},
      {"time server", [] {}, [&] { return render(helper::SetNTP(" pool.example ")); }},
      {"time server without a time service",
       [&] { fs::remove(root() / "etc/systemd/timesyncd.conf"); },
       [&] { return render(helper::SetNTP("pool.example")); }},
      {"online mode", [] {}, [&] { return render(helper::TarvoOnlineStart()); }},
      {"local mode", [] {}, [&] { return render(helper::TarvoLocalStart()); }},
      {"local mode without a digest", [&] { ::unsetenv(kInstallDigestSetting); },
       [&] { return render(helper::TarvoLocalStart()); }},
      {"update", [] {}, [&] { return render(helper::UpdateGateway()); }},
      {"update failing", [&] { standIn("apt", "echo 'E: Could not get lock' >&2\nexit 100"); },
       [&] { return render(helper::UpdateGateway()); }},
      {"log clean-up", [] {}, [&] { return render(helper::CleanUpLogsHelper()); }},
      {"reboot", [] {}, [&] { return render(helper::RestartSystem()); }},
  };
  // PATH and the digest setting are read once here because cases change or unset them; both are
  // put back after every run.
  const std::string path = ::getenv("PATH");
  const std::string digest = ::getenv(kInstallDigestSetting);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string results[2];
    // A run with through 0 performs the operation here, and one with through 1 goes through the
    // executor. Each starts from reset() and the case's prepare, so only the route differs.
    for (int through : {0, 1}) {
      reset();
      c.prepare();
      if (through) {
        cross();
      } else {
        (void)useExecutor(nullptr);
      }
      // The answer plus every file under the root except bin and the socket, including the
      // recorders' argument logs.
      results[through] = c.call() + "\n" + snapshot(root(), {"bin", "executor.sock"});
      (void)useExecutor(nullptr);
      // A case's prepare may have replaced sudo or apt; reinstalling the recorders keeps the next
      // run from inheriting that.
      argvRecorder("sudo", "exec \"$@\"");
      argvRecorder("apt", "echo 'apt: done'");
      ::setenv(kInstallDigestSetting, digest.c_str(), 1);
      ::setenv("PATH", path.c_str(), 1);
    }
    EXPECT_EQ(results[1], results[0]);
  }
  ::unsetenv(kInstallDigestSetting);
  ::unsetenv(kInstallOriginSetting);
}

// Each message that breaks the rules costs the connection it came on, with one
// log line naming the peer and the reason; another connection goes on.
TEST_F(Executor, RefusesWhatBreaksTheRulesLogsItAndServesOthers) {
  struct Case {
    const char* what;
    std::vector<std::string> messages;  // sent in order on one connection
    bool withDescriptor;
    std::string reason;
  };
  // A valid request without arguments; most cases alter it or send something alongside it.
  const std::string storage = request(OpCode::kStorageUsage, 1);
  auto first = [](std::string m) {  // the first part of a request of several
    // Byte 1 of the header holds the flags; byte 0 holds the version, which the first case
    // overwrites.
    m[1] = static_cast<char>(wire::kMore);
    return m;
  };
  auto text = [](std::string_view t) {
    wire::Writer w;
    w.text(t);
    return w.take();
  };
  auto zeros = [](std::size_t n) { return std::string(n, '\0'); };
  // One message filled to its limit, kMaxMessage less the 8-byte header.
  const std::string part(wire::kMaxMessage - wire::kHeaderSize, 'x');
  // kMaxField + 1 ones, 65,537 bytes by the expected text, too long for one message and so sent in
  // two parts.
  const std::string longId = text(std::string(kMaxField + 1, '1'));
  // Enough full parts to pass kMaxRequest, 16,777,216 bytes: the quotient by the part size plus
  // one. Each is marked as a first part of request 3, so none ends the request.
  std::vector<std::string> tooMany(kMaxRequest / part.size() + 1,
                                   first(request(OpCode::kWriteAmqpSettings, 3, part)));
  // The identifier "../x" is placed inside an encoded OPC UA record and a DriveOpcua argument, so
  // the check must reach into decoded values.
  config::OpcuaConfig badId;
  badId.Service_ID = "../x";
  wire::Writer opcua;
  wire::writeValue(opcua, badId);
  wire::Writer drive;
  DriveOpcua::write(drive, {.verb = UnitVerb::kStop, .id = "../x"});
  const std::string unsafeId(drive.bytes());
  auto u32 = [](std::uint32_t v) {
    wire::Writer w;
    w.u32(v);
    return w.take();
  };
  // The five texts of an IPv4 change, reused by the guarded cases that add a rollback and a
  // digest.
  const std::string ipv4Values =
      text("eth") + text("manual") + text("10.0.0.9/24") + text("") + text("");
  // 64 lowercase "a" has the form of a digest, while 64 capitals are refused in the confirmation
  // case.
  const std::string digest(64, 'a');
  // Each case gives the reason expected in the log line. For example, "cut header" sends 5 of the
  // 8 header bytes, and "service out of range" sends index 3 when 3 services are known.
  const Case cases[] = {
      {"another version", {byte(9) + storage.substr(1)}, false, "message of version 9, expected 1"},
      {"cut header", {storage.substr(0, 5)}, false, "message truncated: header of 8 bytes, 5 left"},
      {"unknown operation", {request(static_cast<OpCode>(77), 1)}, false, "unknown operation 77"},
      {"flags on a request",
       {storage.substr(0, 1) + byte(2) + storage.substr(2)},
       false,
       "flags 2 on a request"},
      {"a part of another request",
       {first(storage), request(OpCode::kStorageUsage, 2)},
       false,
       "a part of request 2 within request 1"},
      {"a request too long", tooMany, false, "request longer than 16777216 bytes"},
      {"bytes after the arguments",
       {storage + "x"},
       false,
       "storage usage: 1 bytes after the last field"},
      {"service out of range",
       {request(OpCode::kRestartSibling, 1, byte(3))},
       false,
       "restart sibling: sibling service 3 out of range (3 known)"},
      {"argument missing",
       {request(OpCode::kRestartSibling, 1)},
       false,
       "restart sibling: message truncated: byte of 1 bytes, 0 left"},
      {"a service without a log",
       {request(OpCode::kOpenSiblingLog, 1, byte(2))},
       false,
       "open sibling log: tarvo-influx.service has no log"},
      {"an unsafe instance identifier",
       {request(OpCode::kOpcuaStatus, 1, text("-1"))},
       false,
       "opcua status: invalid instance identifier \"-1\""},
      {"an identifier beyond its bound",
       {first(request(OpCode::kRemoveOpcua, 1, longId.substr(0, part.size()))),
        request(OpCode::kRemoveOpcua, 1, longId.substr(part.size()))},
       false,
       "remove opcua: text of 65537 bytes, at most 65536"},
      {"a record naming an unsafe instance",
       {request(OpCode::kWriteOpcuaSettings, 1, opcua.bytes())},
       false,
       "write opcua settings: invalid instance identifier \"../x\""},
      {"a record cut short",
       {request(OpCode::kWriteOpcuaSettings, 1, opcua.bytes().substr(0, 20))},
       false,
       "write opcua settings: message truncated: 32-bit number of 4 bytes, 3 left"},
      {"a list longer than its message",
       {request(OpCode::kAddOpcua, 1, text("1") + byte(1) + "\xff\xff\xff\x7f")},
       false,
       "add opcua: count of 2147483647 elements, 0 bytes left"},
      {"an option for a connection",
       {request(OpCode::kSetIPv4, 1,
                text("--ask") + text("auto") + text("") + text("") + text(""))},
       false,
       "set ipv4: invalid connection name"},
      {"an option for an address",
       {request(OpCode::kSetIPv4, 1,
                text("eth") + text("manual") + text("-a") + text("") + text(""))},
       false,
       "set ipv4: invalid IPv4 setting"},
      {"a time server not cleaned",
       {request(OpCode::kSetTimeServer, 1, text(" pool.example"))},
       false,
       "set time server: invalid NTP server"},
      {"a portal url without //",
       {request(OpCode::kSetApiConfig, 1, text("t") + text("portal"))},
       false,
       "set api config: portal url holds no \"//\""},
      {"a mode out of range",
       {request(OpCode::kSwitchMode, 1, byte(2))},
       false,
       "switch mode: mode 2 out of range (2 known)"},
      {"an amqp value out of range",
       {request(OpCode::kSetAmqpValue, 1, byte(2) + text("x"))},
       false,
       "set amqp value: amqp value 2 out of range (2 known)"},
      {"a flag of another value",
       {request(OpCode::kWriteInfluxSettings, 1,
                text("") + text("") + text("") + text("") + byte(7))},
       false,
       "write influx settings: flag of value 7"},
      {"a map naming an entry twice",
       {request(OpCode::kWriteBufferSettings, 1,
                zeros(8 * 2) + byte(0) + zeros(8 * 3) + text("") + byte(0) + byte(1) + byte(2) +
                    zeros(3) + text("a") + zeros(4) + text("a") + zeros(4) + byte(0))},
       false,
       "write buffer settings: a name given twice in a map"},
      {"verb out of range",
       {request(OpCode::kDriveSibling, 1, byte(0) + byte(2))},
       false,
       "drive sibling: unit verb 2 out of range (2 known)"},
      {"an unsafe connector",
       {request(OpCode::kDriveOpcua, 1, unsafeId)},
       false,
       "drive opcua: invalid instance identifier \"../x\""},
      {"a setup code not of its form",
       {request(OpCode::kCheckSetupCode, 1, text("k7qf-3MZDW9R"))},
       false,
       "check setup code: setup code not of its form"},
      {"a setup code too long",
       {request(OpCode::kCheckSetupCode, 1, text(std::string(13, 'A')))},
       false,
       "check setup code: text of 13 bytes, at most 12"},
      {"a certificate chain beyond its bound",
       {request(OpCode::kReplaceTlsCredentials, 1, text(std::string(tls::kMaxChain + 1, '-')))},
       false,
       "replace tls credentials: text of 40961 bytes, at most 40960"},
      {"a guarded change with a rollback out of range",
       {request(OpCode::kGuardedSetIPv4, 1, ipv4Values + u32(601) + text(digest))},
       false,
       "guarded set ipv4: rollback must be a whole number of seconds from 10 to 600"},
      {"a guarded change without a digest",
       {request(OpCode::kGuardedSetIPv4, 1, ipv4Values + u32(60) + text("secret"))},
       false,
       "guarded set ipv4: invalid confirmation secret"},
      {"a guarded change of an option",
       {request(
           OpCode::kGuardedSetIPv4, 1,
           text("--ask") + text("auto") + text("") + text("") + text("") + u32(60) + text(digest))},
       false,
       "guarded set ipv4: invalid connection name"},
      {"a confirmation with a digest of capitals",
       {request(OpCode::kConfirmNetworkChange, 1, text(std::string(64, 'A')))},
       false,
       "confirm network change: invalid confirmation secret"},
      {"a descriptor with it", {storage}, true, "a descriptor came with it"},
      {"too long",
       {storage + std::string(wire::kMaxMessage, 'x')},
       false,
       "message longer than 65536 bytes"},
  };
  // One capture serves all the cases, and each case looks for its own line anywhere in the text.
  test::StderrCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both connections open before anything is sent, and good must still be served after bad is
    // closed.
    Fd bad = connection();
    Fd good = connection();
    for (const std::string& m : c.messages) {
      // The executor may close the connection before the last of them.
      if (!seqpacket::send(bad.get(), m, c.withDescriptor ? good.get() : -1)) break;
    }
    // After a refusal, the executor closes the connection, so a read on it reports
    // kConnectionBroken rather than an answer.
    EXPECT_THAT(seqpacket::receive(bad.get(), wire::kMaxMessage),
                FailsWithKind(ErrorKind::kConnectionBroken));
    // The executor's thread writes the log line, so the test polls for up to 5 seconds. The pid,
    // uid and gid are this process's own, since the test itself is the peer.
    EXPECT_TRUE(test::waitFor(
        [&] {
          return log.text().find(
                     "executor: refused a message from pid " + std::to_string(::getpid()) +
                     " (uid " + std::to_string(::getuid()) + ", gid " + std::to_string(::getgid()) +
                     "): " + c.reason + "; connection closed\n") != std::string::npos;
        },
        5s))
        << log.text();

    // The line's "42%" is the answer expected on the good connection.
    standIn("df", "echo '/dev/sda1 100 42 58 42% /'");
    // Id 5 differs from every id the cases sent, so the header's id ties the answer to this
    // request.
    ASSERT_THAT(seqpacket::send(good.get(), request(OpCode::kStorageUsage, 5)), IsOk());
    auto answer = seqpacket::receive(good.get(), wire::kMaxMessage);
    ASSERT_THAT(answer, IsOk());
    wire::Reader r(answer->bytes);
    auto h = r.header();
    ASSERT_THAT(h, IsOk());
    EXPECT_EQ(h->id, 5u);
    Fd none;
    // If the answer cannot be decoded, the "?" fallback fails the comparison.
    EXPECT_EQ(readAnswer<Result<std::string>>(r, none).value_or("?"), "42%");
  }
}

// serveConnection runs in this thread on one end of a socket pair, with only the test's uid plus
// 4242 allowed. The test's own uid is refused without any message sent, so the other end finds the
// connection broken, and the log names the reason.
TEST(ExecutorPeers, OtherAccountsAreRefused) {
  auto ends = seqpacket::pair();
  ASSERT_THAT(ends, IsOk());
  test::StderrCapture log;
  ServeOptions options;
  options.allowed = {::getuid() + 4242};
  serveConnection(std::move(ends->second), options);
  EXPECT_THAT(seqpacket::receive(ends->first.get(), 100),
              FailsWithKind(ErrorKind::kConnectionBroken));
  EXPECT_NE(log.text().find("executor: refused pid " + std::to_string(::getpid()) + " (uid " +
                            std::to_string(::getuid()) + ", gid " + std::to_string(::getgid()) +
                            "): not the service's account; connection closed"),
            std::string::npos)
      << log.text();
}

// Operations run side by side up to the bound; one more is answered at once
// with kBusy rather than queued behind them. (The stand-ins that hang here also
// end with the test's directory: one orphaned by a killed executor could miss
// its release and loop on after the test.)
TEST_F(Executor, BeyondItsBoundAnOperationIsRefusedAsBusy) {
  options_.maxRunning = 1;  // read by each new connection's thread
  const std::string release = (root() / "release").string();
  // recorder sets up the call log that calls() reads. The script appends a line to that log on
  // each run and waits until release exists or the root is gone.
  recorder("sudo");
  standIn("sudo", "echo x >> " + test::shellQuote(callsLog("sudo").string()) + "\nwhile [ ! -e " +
                      test::shellQuote(release) + " ] && [ -d " +
                      test::shellQuote(root().string()) + " ]; do sleep 0.02; done");
  // The connection is made after the bound changes, so its thread works with a bound of 1.
  cross();
  // Blocks inside sudo and holds the only slot.
  auto hung = std::async(std::launch::async, [] { return RestartAmqpService(); });
  // Waits until sudo has started, so the slot is known to be taken before the next call.
  ASSERT_TRUE(test::waitFor([&] { return calls("sudo").size() == 1; }, 10s));
  // The call is answered at once with the count of running operations instead of waiting for the
  // first to end.
  EXPECT_THAT(RestartBufferService(), FailsWith("executor busy: 1 operations running"));
  EXPECT_THAT(RestartBufferService(), FailsWithKind(ErrorKind::kBusy));
  // Creating release lets the waiting script end. The first operation then succeeds and frees its
  // slot, so the next one runs.
  test::put(release, "");
  EXPECT_THAT(hung.get(), IsOk());
  EXPECT_THAT(RestartBufferService(), IsOk());
}

// The real executor program as the front starts it: when it dies, what waits
// on it fails with the connection's end, and the next operation starts a new
// one.
TEST_F(Executor, AFrontOutlivesItsExecutor) {
  const std::string release = (root() / "release").string();
  // The script touches "started" and then waits as above, so the test knows when the operation is
  // in progress.
  standIn("sudo", "touch " + test::shellQuote((root() / "started").string()) + "\nwhile [ ! -e " +
                      test::shellQuote(release) + " ] && [ -d " +
                      test::shellQuote(root().string()) + " ]; do sleep 0.02; done");
  standIn("df", "echo '/dev/sda1 100 42 58 42% /'");
  // A program path with an empty socket path makes the client start the real executor as a child
  // process.
  auto client =
      std::make_unique<Client>(Client::Options{.program = TARVO_EXECUTOR, .socketPath = ""});
  ASSERT_THAT(client->connect(), IsOk());
  Client& c = *client;
  (void)useExecutor(std::move(client));
  // The first child's pid, compared later with the one started after its death.
  const pid_t first = c.childPid();
  ASSERT_GT(first, 0);
  // An operation succeeds through the new child before anything is killed.
  EXPECT_THAT(CurrentStorageUsageHelper(), IsOk());

  auto waiting = std::async(std::launch::async, [] { return RestartAmqpService(); });
  ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(root() / "started"); }, 10s));
  // SIGKILL gives the executor no chance to answer, so the front sees only the connection's end.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const Status lost = waiting.get();
  EXPECT_THAT(lost, FailsWith("executor: connection closed"));
  EXPECT_THAT(lost, FailsWithKind(ErrorKind::kConnectionBroken));
  // Lets the orphaned sudo script end now that its executor is gone.
  test::put(release, "");
  // Reaped, not left as a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first)));

  // The next call starts a new executor with a new pid, which answers as usual.
  auto usage = CurrentStorageUsageHelper();
  EXPECT_THAT(usage, IsOk());
  EXPECT_EQ(usage.value_or(""), "42%");
  EXPECT_NE(c.childPid(), first);
  EXPECT_GT(c.childPid(), 0);
}

// Started by hand, without a socket to serve, the program says so and ends.
TEST(ExecutorProgram, WithoutASocketItSaysSoAndEnds) {
  test::TempDir dir;
  const std::string out = (dir / "out").string();
  // Descriptor 3 is /dev/null, not a socket, and standard error goes to a file. std::system
  // returns a wait status, from which WEXITSTATUS takes the exit code 2.
  const std::string line = std::string(TARVO_EXECUTOR) + " 3</dev/null 2>" + test::shellQuote(out);
  EXPECT_EQ(WEXITSTATUS(std::system(line.c_str())), 2);
  EXPECT_NE(test::slurp(out).find("executor: no socket to serve"), std::string::npos)
      << test::slurp(out);
}

}  // namespace
}  // namespace tarvo::helper::exec
