// The executor boundary: the helper functions give the same answers through it
// as here; the executor refuses what breaks its rules, logs it and goes on
// serving; a front survives its executor's death.
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "common/seqpacket.hpp"
#include "common/wire.hpp"
#include "gateway_root.hpp"
#include "helper/exec_catalogue.hpp"
#include "helper/exec_client.hpp"
#include "helper/exec_server.hpp"
#include "helper/services.hpp"
#include "helper/system.hpp"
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
  wire::Writer w(wire::Header{.op = static_cast<std::uint16_t>(op), .id = id});
  return w.take() + fields;
}

// The field of a setup code check.
std::string setupCode(std::string_view code) {
  wire::Writer w;
  w.text(code);
  return w.take();
}

std::string byte(int b) {
  return std::string(1, static_cast<char>(b));
}

// An executor loop in this process (so that it sees the test's root), behind
// a listening socket in the test's directory.
class Executor : public test::GatewayRoot {
 protected:
  void SetUp() override {
    GatewayRoot::SetUp();
    path_ = (root() / "executor.sock").string();
    auto listener = seqpacket::listenAt(path_);
    ASSERT_THAT(listener, IsOk());
    listener_ = std::move(*listener);
    options_.allowed = allowedPeers();
    thread_ = std::thread([this] { serveListener(listener_.get(), options_); });
  }

  void TearDown() override {
    (void)useExecutor(nullptr);
    ::shutdown(listener_.get(), SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    GatewayRoot::TearDown();
  }

  // From now on the helper functions cross to this executor.
  void cross() {
    auto client = std::make_unique<Client>(Client::Options{.program = "", .socketPath = path_});
    ASSERT_THAT(client->connect(), IsOk());
    (void)useExecutor(std::move(client));
  }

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
  const std::string big(200 * 1024, 'x');  // an answer of several messages
  struct Case {
    const char* what;
    std::function<void()> setUp;
    std::function<Result<std::string>()> call;
  };
  auto asText = [](Status st) -> Result<std::string> {
    if (!st) return fail(st.error());
    return std::string("ok");
  };
  auto tail = [](const config::SiblingService& s) -> Result<std::string> {
    auto t = ServiceLog(s);
    if (!t) return fail(t.error());
    return t->joined();
  };
  const Case cases[] = {
      {"storage",
       [&] {
         standIn("df",
                 "echo 'Filesystem 1K-blocks Used Available Use% Mounted on'\n"
                 "echo '/dev/sda1 100 42 58 42% /'");
       },
       CurrentStorageUsageHelper},
      {"storage, df failing at length",
       [&] {
         standIn("df", "head -c " + std::to_string(big.size()) + " /dev/zero | tr '\\0' x\nexit 1");
       },
       CurrentStorageUsageHelper},
      {"storage, df missing",
       [&] {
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
      {"log a directory", [&] { std::filesystem::create_directories(logDir() / "bufferLogs.log"); },
       [&] { return tail(config::kBufferService); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = ::getenv("PATH");
    c.setUp();
    (void)useExecutor(nullptr);
    const auto here = c.call();
    cross();
    const auto there = c.call();
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_EQ(there.has_value(), here.has_value()) << (here ? *here : here.error().message());
    if (here) {
      EXPECT_EQ(*there, *here);
    } else {
      EXPECT_EQ(there.error().message(), here.error().message());
      EXPECT_EQ(there.error().kind(), here.error().kind());
      EXPECT_EQ(there.error().output(), here.error().output());
      EXPECT_EQ(there.error().code(), here.error().code());
    }
  }
  EXPECT_EQ(argvCalls("sudo"), (std::vector<std::vector<std::string>>{
                                   {"systemctl", "restart", "tarvo-amqp.service"},
                                   {"systemctl", "restart", "tarvo-amqp.service"}}));
}

// Each message that breaks the rules costs the connection it came on, with one
// log line naming the peer and the reason; another connection goes on.
TEST_F(Executor, RefusesWhatBreaksTheRulesLogsItAndServesOthers) {
  struct Case {
    const char* what;
    std::string message;
    bool withDescriptor;
    const char* reason;
  };
  const std::string storage = request(OpCode::kStorageUsage, 1);
  const Case cases[] = {
      {"another version", byte(9) + storage.substr(1), false, "message of version 9, expected 1"},
      {"cut header", storage.substr(0, 5), false, "message truncated: header of 8 bytes, 5 left"},
      {"unknown operation", request(static_cast<OpCode>(77), 1), false, "unknown operation 77"},
      {"flags on a request", storage.substr(0, 1) + byte(wire::kMore) + storage.substr(2), false,
       "flags 1 on a request"},
      {"bytes after the arguments", storage + "x", false,
       "storage usage: 1 bytes after the last field"},
      {"service out of range", request(OpCode::kRestartSibling, 1, byte(3)), false,
       "restart sibling: sibling service 3 out of range (3 known)"},
      {"argument missing", request(OpCode::kRestartSibling, 1), false,
       "restart sibling: message truncated: byte of 1 bytes, 0 left"},
      {"a service without a log", request(OpCode::kOpenSiblingLog, 1, byte(2)), false,
       "open sibling log: tarvo-influx.service has no log"},
      {"a setup code not of its form",
       request(OpCode::kCheckSetupCode, 1, setupCode("k7qf-3MZDW9R")), false,
       "check setup code: setup code not of its form"},
      {"a setup code too long",
       request(OpCode::kCheckSetupCode, 1, setupCode(std::string(13, 'A'))), false,
       "check setup code: text of 13 bytes, at most 12"},
      {"a descriptor with it", storage, true, "a descriptor came with it"},
      {"too long", storage + std::string(wire::kMaxMessage, 'x'), false,
       "message longer than 65536 bytes"},
  };
  test::StderrCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fd bad = connection();
    Fd good = connection();
    ASSERT_THAT(seqpacket::send(bad.get(), c.message, c.withDescriptor ? good.get() : -1), IsOk());
    EXPECT_THAT(seqpacket::receive(bad.get(), wire::kMaxMessage),
                FailsWithKind(ErrorKind::kConnectionBroken));
    EXPECT_TRUE(test::waitFor(
        [&] {
          return log.text().find(
                     "executor: refused a message from pid " + std::to_string(::getpid()) +
                     " (uid " + std::to_string(::getuid()) + ", gid " + std::to_string(::getgid()) +
                     "): " + c.reason + "; connection closed\n") != std::string::npos;
        },
        5s))
        << log.text();

    standIn("df", "echo '/dev/sda1 100 42 58 42% /'");
    ASSERT_THAT(seqpacket::send(good.get(), request(OpCode::kStorageUsage, 5)), IsOk());
    auto answer = seqpacket::receive(good.get(), wire::kMaxMessage);
    ASSERT_THAT(answer, IsOk());
    wire::Reader r(answer->bytes);
    auto h = r.header();
    ASSERT_THAT(h, IsOk());
    EXPECT_EQ(h->id, 5u);
    Fd none;
    EXPECT_EQ(readAnswer(r, none, AnswerTag<std::string>{}).value_or("?"), "42%");
  }
}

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
// with kBusy rather than queued behind them.
TEST_F(Executor, BeyondItsBoundAnOperationIsRefusedAsBusy) {
  options_.maxRunning = 1;  // read by each new connection's thread
  const std::string release = (root() / "release").string();
  recorder("sudo");
  standIn("sudo", "echo x >> " + test::shellQuote(callsLog("sudo").string()) + "\nwhile [ ! -e " +
                      test::shellQuote(release) + " ]; do sleep 0.02; done");
  cross();
  auto hung = std::async(std::launch::async, [] { return RestartAmqpService(); });
  ASSERT_TRUE(test::waitFor([&] { return calls("sudo").size() == 1; }, 10s));
  EXPECT_THAT(RestartBufferService(), FailsWith("executor busy: 1 operations running"));
  EXPECT_THAT(RestartBufferService(), FailsWithKind(ErrorKind::kBusy));
  test::put(release, "");
  EXPECT_THAT(hung.get(), IsOk());
  EXPECT_THAT(RestartBufferService(), IsOk());
}

// The real executor program as the front starts it: when it dies, what waits
// on it fails with the connection's end, and the next operation starts a new
// one.
TEST_F(Executor, AFrontOutlivesItsExecutor) {
  const std::string release = (root() / "release").string();
  standIn("sudo", "touch " + test::shellQuote((root() / "started").string()) + "\nwhile [ ! -e " +
                      test::shellQuote(release) + " ]; do sleep 0.02; done");
  standIn("df", "echo '/dev/sda1 100 42 58 42% /'");
  auto client =
      std::make_unique<Client>(Client::Options{.program = TARVO_EXECUTOR, .socketPath = ""});
  ASSERT_THAT(client->connect(), IsOk());
  Client& c = *client;
  (void)useExecutor(std::move(client));
  const pid_t first = c.childPid();
  ASSERT_GT(first, 0);
  EXPECT_THAT(CurrentStorageUsageHelper(), IsOk());

  auto waiting = std::async(std::launch::async, [] { return RestartAmqpService(); });
  ASSERT_TRUE(test::waitFor([&] { return std::filesystem::exists(root() / "started"); }, 10s));
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  const Status lost = waiting.get();
  EXPECT_THAT(lost, FailsWith("executor: connection closed"));
  EXPECT_THAT(lost, FailsWithKind(ErrorKind::kConnectionBroken));
  test::put(release, "");
  // Reaped, not left as a zombie.
  EXPECT_FALSE(std::filesystem::exists("/proc/" + std::to_string(first)));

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
  const std::string line = std::string(TARVO_EXECUTOR) + " 3</dev/null 2>" + test::shellQuote(out);
  EXPECT_EQ(WEXITSTATUS(std::system(line.c_str())), 2);
  EXPECT_NE(test::slurp(out).find("executor: no socket to serve"), std::string::npos)
      << test::slurp(out);
}

}  // namespace
}  // namespace tarvo::helper::exec
