// The log clean-up on a temporary tree with stand-in sudo and reboot, the
// storage figure with a stand-in df, and the reboot.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gateway_root.hpp"
#include "helper/system.hpp"
#include "matchers.hpp"

namespace tarvo::helper {
namespace {

namespace fs = std::filesystem;
using test::FailsWith;
using test::IsOk;

// The name holds command substitution, backquotes, both kinds of quote and a glob. The removal
// test expects it to reach rm as a single bracketed argument, and it checks that no file named
// pwned appears, so the name is never read by a shell.
constexpr const char* kOddName = "bufferLogs $(touch pwned); `id` 'q' \"x\" *.log";

// Each test gets a temporary gateway tree from GatewayRoot. sudo is a script that logs one line
// per call, with every argument in brackets, and then runs the command. reboot only records its
// calls, so tests compare calls("reboot") with {"now"}.
class CleanUp : public test::GatewayRoot {
 protected:
  void SetUp() override {
    GatewayRoot::SetUp();
    // sudo records each call with every argument in brackets, then runs it.
    standIn("sudo", "printf '[%s]' \"$@\" >> " + test::shellQuote(callsLog("sudo").string()) +
                        "\necho >> " + test::shellQuote(callsLog("sudo").string()) +
                        "\nexec \"$@\"");
    recorder("reboot");
  }

  void file(const std::string& rel) const { test::put(logDir() / rel, "log line\n"); }
  bool exists(const std::string& rel) const {
    return fs::exists(fs::symlink_status(logDir() / rel));
  }
  // Gives the log line the sudo script writes for removing rel. For example, rm("syslog") is
  // "[rm][-r][" followed by logDir()/"syslog" and "]".
  std::string rm(const std::string& rel) const {
    return "[rm][-r][" + (logDir() / rel).string() + "]";
  }
};

TEST_F(CleanUp, RemovesEachMatchByItsFullPathThenReboots) {
  for (const char* rel :
       {"syslog", "syslog.1", "syslog.2.gz", "daemon.log", "amqpLogs.log", "opcuaLogs_3.log",
        "kern.log", "syslog.d/syslog.old", "syslog.d/other", "nested/deeper/alarmLogs.1", kOddName})
    file(rel);
  // A link is removed as a link; what it points to stays.
  test::put(root() / "elsewhere/opcuaLogs_9.log", "keep\n");
  // The link's name carries a prefix the clean-up takes. Because exists() uses symlink_status, the
  // later checks see the link itself gone while the file it leads to keeps its contents.
  fs::create_directory_symlink(root() / "elsewhere", logDir() / "opcuaLogs_link");

  auto listed = logsToClean(logDir().string());
  ASSERT_THAT(listed, IsOk());
  std::vector<std::string> want;
  // The expected list is in byte order of the full path. syslog.d is walked into rather than
  // listed, so only syslog.d/syslog.old appears. kern.log and syslog.d/other are never listed.
  for (const char* rel :
       {"amqpLogs.log", kOddName, "daemon.log", "nested/deeper/alarmLogs.1", "opcuaLogs_3.log",
        "opcuaLogs_link", "syslog", "syslog.1", "syslog.2.gz", "syslog.d/syslog.old"})
    want.push_back((logDir() / rel).string());
  EXPECT_EQ(*listed, want);

  auto done = CleanUpLogsHelper();
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(*done);
  std::vector<std::string> removals;
  for (const std::string& path : want)
    removals.push_back("[rm][-r][" + path + "]");
  // There is exactly one sudo rm -r per listed path, in the listed order, and nothing else goes
  // through sudo.
  EXPECT_EQ(calls("sudo"), removals);
  EXPECT_EQ(calls("reboot"), std::vector<std::string>{"now"});
  for (const char* gone : {"syslog", "syslog.d/syslog.old", kOddName, "opcuaLogs_link"})
    EXPECT_FALSE(exists(gone)) << gone;
  for (const char* kept : {"kern.log", "syslog.d", "syslog.d/other", "nested/deeper"})
    EXPECT_TRUE(exists(kept)) << kept;
  EXPECT_EQ(test::slurp(root() / "elsewhere/opcuaLogs_9.log"), "keep\n");
  // Looks for pwned in both the working directory and the log directory, the two places a run
  // substitution would create it.
  EXPECT_FALSE(fs::exists("pwned"));
  EXPECT_FALSE(fs::exists(logDir() / "pwned"));
}

TEST_F(CleanUp, NothingToRemoveStillReboots) {
  file("kern.log");
  fs::create_directories(logDir() / "syslog.d");
  auto done = CleanUpLogsHelper();
  ASSERT_THAT(done, IsOk());
  EXPECT_TRUE(*done);
  EXPECT_TRUE(calls("sudo").empty());
  EXPECT_EQ(calls("reboot"), std::vector<std::string>{"now"});
}

// The sudo script fails only when its third argument, the path, ends in /daemon.log. The first
// removal goes through, and syslog, which sorts after daemon.log, is never tried. The reboot never
// runs, and the error joins the step name, exit status and rm's stderr.
TEST_F(CleanUp, FailedRemovalStopsBeforeTheRest) {
  for (const char* rel : {"amqpLogs.log", "daemon.log", "syslog"})
    file(rel);
  standIn("sudo", "printf '[%s]' \"$@\" >> " + test::shellQuote(callsLog("sudo").string()) +
                      "\necho >> " + test::shellQuote(callsLog("sudo").string()) +
                      "\ncase \"$3\" in */daemon.log) echo \"rm: cannot remove '$3': "
                      "Operation not permitted\" >&2; exit 1;; esac\nexec \"$@\"");
  const std::string daemon = (logDir() / "daemon.log").string();
  EXPECT_THAT(CleanUpLogsHelper(), FailsWith("rm Logs failed: exit status 1\nrm: cannot remove '" +
                                             daemon + "': Operation not permitted\n"));
  EXPECT_EQ(calls("sudo"), (std::vector<std::string>{rm("amqpLogs.log"), rm("daemon.log")}));
  EXPECT_FALSE(exists("amqpLogs.log"));
  EXPECT_TRUE(exists("syslog"));
  EXPECT_TRUE(calls("reboot").empty());
}

// When the log directory is missing, the walk fails with the stat error before any removal or
// reboot.
TEST_F(CleanUp, WalkErrorRemovesNothing) {
  fs::remove_all(logDir());
  EXPECT_THAT(CleanUpLogsHelper(),
              FailsWith("stat " + logDir().string() + ": no such file or directory"));
  EXPECT_TRUE(calls("sudo").empty());
  EXPECT_TRUE(calls("reboot").empty());
}

// The removals finish before the reboot fails, so syslog is already gone and the error is the
// reboot's bare exit status. The second argument to recorder sets its exit status: 1 fails
// RestartSystem, 0 lets it succeed.
TEST_F(CleanUp, RebootFailureAfterTheRemovals) {
  file("syslog");
  recorder("reboot", 1);
  EXPECT_THAT(CleanUpLogsHelper(), FailsWith("exit status 1"));
  EXPECT_FALSE(exists("syslog"));
  EXPECT_THAT(RestartSystem(), FailsWith("exit status 1"));
  recorder("reboot", 0);
  EXPECT_THAT(RestartSystem(), IsOk());
}

// df is called as "df -k ." and the Use% piece of its data line, 42%, comes back unchanged.
TEST_F(CleanUp, StorageUsageFromDf) {
  standIn("df", "echo \"$*\" > " + test::shellQuote((root() / "df.args").string()) +
                    "\necho 'Filesystem 1K-blocks Used Available Use% Mounted on'"
                    "\necho '/dev/sda1 100 42 58 42% /'");
  auto usage = CurrentStorageUsageHelper();
  ASSERT_THAT(usage, IsOk());
  EXPECT_EQ(*usage, "42%");
  EXPECT_EQ(test::slurp(root() / "df.args"), "-k .\n");

  // A failing df gives "storage check failed: " plus the exit status and df's stderr.
  standIn("df", "echo 'df: .: No such file or directory' >&2; exit 1");
  EXPECT_THAT(CurrentStorageUsageHelper(),
              FailsWith("storage check failed: exit status 1\ndf: .: No such file or directory\n"));
}

}  // namespace
}  // namespace tarvo::helper
