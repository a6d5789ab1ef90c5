// Network diagnostics with stand-in tools that record their exact arguments.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "gateway_root.hpp"
#include "helper/net_diag.hpp"
#include "matchers.hpp"
#include "wait.hpp"

namespace tarvo::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;
using Calls = std::vector<Argv>;

// Stand-ins for every tool (each prints "<name> ran"), alone on PATH so that
// the host's own tools never answer.
class Diagnostics : public test::GatewayRoot {
 protected:
  void SetUp() override {
    GatewayRoot::SetUp();
    for (const char* tool : {"ping", "nslookup", "ntpdig", "ntpdate"})
      argvRecorder(tool, std::string("echo '") + tool + " ran'");
    ::setenv("PATH", binDir().c_str(), 1);
    ::unsetenv("NTP_PROBE_HOST");
  }
  void TearDown() override {
    ::unsetenv("NTP_PROBE_HOST");
    GatewayRoot::TearDown();
  }

  Calls allCalls() const {
    Calls all;
    for (const char* tool : {"ping", "nslookup", "ntpdig", "ntpdate"})
      for (Argv& a : argvCalls(tool)) {
        a.insert(a.begin(), tool);
        all.push_back(std::move(a));
      }
    return all;
  }
  void forget() const {
    for (const char* tool : {"ping", "nslookup", "ntpdig", "ntpdate"})
      fs::remove(argvLog(tool));
  }
};

TEST_F(Diagnostics, EachOptionRunsItsFixedVector) {
  struct Case {
    const char* option;
    const char* host;
    Argv argv;
  };
  const Case cases[] = {
      {"ping", "example.com", {"ping", "-c", "4", "example.com"}},
      {"ping", "::1", {"ping", "-c", "4", "::1"}},
      {"dns", "192.0.2.1", {"nslookup", "192.0.2.1"}},
      {"domain", "a-b.example", {"nslookup", "a-b.example"}},
      {"ntp", "time.example", {"ntpdig", "-q", "time.example"}},
      {"ntp", "", {"ntpdig", "-q", "pool.ntp.org"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.host);
    forget();
    auto out = ExecuteCMD(c.option, c.host);
    ASSERT_THAT(out, test::IsOk());
    EXPECT_EQ(*out, c.argv[0] + " ran\n");
    EXPECT_EQ(allCalls(), Calls{c.argv});
  }
}

TEST_F(Diagnostics, NtpFallsBackToNtpdateAndTakesTheProbeHostSetting) {
  fs::remove(binDir() / "ntpdig");
  ::setenv("NTP_PROBE_HOST", "ntp.example.net", 1);
  EXPECT_THAT(ExecuteCMD("ntp", ""), test::IsOk());
  EXPECT_THAT(ExecuteCMD("ntp", "192.0.2.7"), test::IsOk());
  EXPECT_EQ(allCalls(),
            (Calls{{"ntpdate", "-u", "ntp.example.net"}, {"ntpdate", "-u", "192.0.2.7"}}));

  // An empty setting is no setting; a bad one is checked like a request's host.
  forget();
  ::setenv("NTP_PROBE_HOST", "", 1);
  EXPECT_THAT(ExecuteCMD("ntp", ""), test::IsOk());
  ::setenv("NTP_PROBE_HOST", "-p", 1);
  EXPECT_THAT(ExecuteCMD("ntp", ""), test::FailsWith("invalid host"));
  EXPECT_EQ(allCalls(), (Calls{{"ntpdate", "-u", "pool.ntp.org"}}));

  fs::remove(binDir() / "ntpdate");
  EXPECT_THAT(ExecuteCMD("ntp", "time.example"),
              test::FailsWith("no NTP diagnostic tool found (expected ntpdig or ntpdate)"));
}

TEST_F(Diagnostics, RefusedBeforeAnythingRuns) {
  struct Case {
    const char* option;
    const char* host;
    const char* error;
  };
  const Case cases[] = {
      {"Ping", "example.com", "unknown command option: Ping"},
      {"traceroute", "a b", "unknown command option: traceroute"},  // no host check
      {"", "", "unknown command option: "},
      {"dns", "", "invalid host"},
      {"ping", " ", "invalid host"},
      {"ping", "-c", "invalid host"},
      {"ping", "-", "invalid host"},
      {"ping", "a_b", "invalid host"},
      {"ping", "a b", "invalid host"},
      {"ping", "user@host", "invalid host"},
      {"ping", "a/b", "invalid host"},
      {"ping", "host\n", "invalid host"},
      {"domain", "bücher.example", "invalid host"},
      {"ntp", " ", "invalid host"},  // only the empty text means the default
      {"ntp", "--help", "invalid host"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " " + c.host);
    EXPECT_THAT(ExecuteCMD(c.option, c.host), test::FailsWith(c.error));
  }
  EXPECT_TRUE(allCalls().empty());
}

TEST_F(Diagnostics, ToolFailures) {
  // A tool's own complaint is an ordinary result.
  argvRecorder("ping", "echo 'ping: nowhere.invalid: Name or service not known' >&2\nexit 2");
  auto out = ExecuteCMD("ping", "nowhere.invalid");
  ASSERT_THAT(out, test::IsOk());
  EXPECT_EQ(*out, "ping: nowhere.invalid: Name or service not known\n");

  argvRecorder("ping", "exit 1");
  EXPECT_THAT(ExecuteCMD("ping", "example.com"), test::FailsWith("exec failed: exit status 1"));
  argvRecorder("ping", "kill -TERM $$");
  EXPECT_THAT(ExecuteCMD("ping", "example.com"),
              test::FailsWith("exec failed: signal: terminated"));

  fs::remove(binDir() / "nslookup");
  EXPECT_THAT(
      ExecuteCMD("dns", "example.com"),
      test::FailsWith(R"(exec failed: exec: "nslookup": executable file not found in $PATH)"));
}

// Gone, or a zombie no one has reaped yet: either way it runs no more.
bool ended(pid_t pid) {
  const std::string stat = test::slurp("/proc/" + std::to_string(pid) + "/stat");
  if (stat.empty()) return true;
  const std::size_t paren = stat.rfind(')');
  return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST_F(Diagnostics, TheLimitEndsTheToolAndEverythingItStarted) {
  const std::string pidFile = (root() / "grandchild.pid").string();
  argvRecorder("ping", "echo 'PING example.com'\n/bin/sleep 60 &\necho $! > " +
                           test::shellQuote(pidFile) + "\n/bin/sleep 60");
  // The tool must have started its child and named it before the limit ends
  // it: a machine too busy for that within 1 s is given a longer limit.
  std::string pid;
  for (std::chrono::milliseconds limit = 1s; pid.empty(); limit *= 2) {
    ASSERT_LE(limit, 32s) << "the tool never got to start its child";
    auto out = executeCMD("ping", "example.com", limit);
    EXPECT_THAT(out, test::FailsWith("command timed out"));
    EXPECT_THAT(out, test::FailsWithKind(ErrorKind::kTimedOut));
    pid = test::slurp(pidFile);
  }
  EXPECT_TRUE(test::waitFor([&] { return ended(std::stoi(pid)); }));
}

}  // namespace
}  // namespace tarvo::helper
