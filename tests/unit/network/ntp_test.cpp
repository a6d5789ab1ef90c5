// The time server: back-end detection, the file rewrites on disk and the
// restart, through a stand-in systemctl.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "gateway_root.hpp"
#include "helper/networks.hpp"
#include "matchers.hpp"

namespace tarvo::helper {
namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::vector<std::string>>;

// systemctl lists a unit when its name is a line of root()/units, and a
// restart exits with the status in root()/restart.status.
class TimeServer : public test::GatewayRoot {
 protected:
  // list-unit-files is answered for the unit in its fifth argument, the position listUnit uses,
  // and exits 1 unless that name is a whole line of units; every other command, such as restart,
  // exits with restart.status when present and 0 otherwise.
  void SetUp() override {
    GatewayRoot::SetUp();
    const std::string units = test::shellQuote((root() / "units").string());
    const std::string status = test::shellQuote((root() / "restart.status").string());
    argvRecorder("systemctl",
                 "if [ \"$1\" = list-unit-files ]; then\n"
                 "  grep -qx \"$5\" " +
                     units +
                     " 2>/dev/null || exit 1\n"
                     "  echo \"$5 enabled enabled\"; exit 0\n"
                     "fi\n"
                     "[ -f " +
                     status + " ] && exit $(cat " + status +
                     ")\n"
                     "exit 0");
    // An empty list means no unit is found until a test calls units().
    test::put(root() / "units", "");
  }

  void units(const std::string& lines) const { test::put(root() / "units", lines); }
  fs::path ntpsec() const { return root() / "etc/ntpsec/ntp.conf"; }
  fs::path ntp() const { return root() / "etc/ntp.conf"; }
  fs::path timesyncd() const { return root() / "etc/systemd/timesyncd.conf"; }
  Calls systemctl() const { return argvCalls("systemctl"); }

  // The exact argument vector each unit look-up is compared against, with the unit name last.
  static std::vector<std::string> listUnit(const std::string& unit) {
    return {"list-unit-files", "--type=service", "--no-legend", "--no-pager", unit};
  }
};

// Look-ups go ntpsec, ntp, timesyncd and stop at the first listed unit, so the listed counts are
// 1, 2 or 3; a listed unit wins over an existing file of an earlier back end, and files decide, in
// the same order, only when no unit is listed. useNTPConf holds for ntpsec and ntp but not for
// timesyncd.
TEST_F(TimeServer, UnitsDecideBeforeFiles) {
  struct Case {
    const char* units;
    std::vector<const char*> files;  // of ntpsec, ntp, timesyncd
    const char* service;
    std::string path;
    bool ntpConf;
    int listed;  // list-unit-files runs
  };
  fs::create_directories(root() / "etc/ntpsec");
  fs::create_directories(root() / "etc/systemd");
  const std::string rootDir = root().string();
  const Case cases[] = {
      {"ntpsec.service\nntp.service\nsystemd-timesyncd.service\n",
       {},
       "ntpsec.service",
       rootDir + "/etc/ntpsec/ntp.conf",
       true,
       1},
      {"systemd-timesyncd.service\n",
       {"ntpsec"},
       "systemd-timesyncd.service",
       rootDir + "/etc/systemd/timesyncd.conf",
       false,
       3},
      {"ntp.service\nsystemd-timesyncd.service\n",
       {},
       "ntp.service",
       rootDir + "/etc/ntp.conf",
       true,
       2},
      {"", {"ntp", "timesyncd"}, "ntp.service", rootDir + "/etc/ntp.conf", true, 3},
      {"",
       {"timesyncd"},
       "systemd-timesyncd.service",
       rootDir + "/etc/systemd/timesyncd.conf",
       false,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    units(c.units);
    for (const fs::path& f : {ntpsec(), ntp(), timesyncd()})
      fs::remove(f);
    for (std::string_view f : c.files)
      test::put(f == "ntpsec" ? ntpsec() : f == "ntp" ? ntp() : timesyncd(), "");
    // Cleared for each case so that the count and the first call belong to this detection alone.
    fs::remove(argvLog("systemctl"));
    auto stack = detectTimeStack();
    ASSERT_THAT(stack, test::IsOk());
    EXPECT_EQ(stack->service, c.service);
    EXPECT_EQ(stack->configPath, c.path);
    EXPECT_EQ(stack->useNTPConf, c.ntpConf);
    EXPECT_EQ(systemctl().size(), static_cast<std::size_t>(c.listed));
    EXPECT_EQ(systemctl().front(), listUnit("ntpsec.service"));
  }

  // With neither a unit nor a file there is no back end at all.
  for (const fs::path& f : {ntpsec(), ntp(), timesyncd()})
    fs::remove(f);
  units("");
  EXPECT_THAT(detectTimeStack(), test::FailsWith("no supported time sync backend detected"));
}

// A unit exists when systemctl exits 0 and its name appears anywhere in standard output, even
// inside a longer word; a missing binary gives false, not an error.
TEST_F(TimeServer, UnitExistsOnlyWhenTheRunSucceedsAndNamesIt) {
  units("ntp.service\n");
  EXPECT_TRUE(unitExists("ntp.service"));
  EXPECT_FALSE(unitExists("ntpsec.service"));  // exit status 1
  standIn("systemctl", "echo 'other.service enabled'");
  EXPECT_FALSE(unitExists("ntp.service"));
  standIn("systemctl", "echo 'x-ntp.service-y' ; echo 'ntp.service' >&2");
  EXPECT_TRUE(unitExists("ntp.service"));  // anywhere in standard output
  fs::remove(binDir() / "systemctl");
  ::setenv("PATH", binDir().c_str(), 1);
  EXPECT_FALSE(unitExists("ntp.service"));
}

TEST_F(TimeServer, SavesIntoNtpsecAndRestartsIt) {
  units("ntpsec.service\n");
  test::put(timesyncd(), "[Time]\n");  // units decide before files
  // Missing while its unit exists: created with the single pool line.
  fs::create_directories(ntpsec().parent_path());
  // Surrounding spaces and the newline are trimmed from the server.
  EXPECT_THAT(SetNTP("  time.example \n"), test::IsOk());
  EXPECT_EQ(test::slurp(ntpsec()), "pool time.example iburst\n");
  EXPECT_EQ(systemctl(), (Calls{listUnit("ntpsec.service"), {"restart", "ntpsec.service"}}));
  EXPECT_EQ(test::slurp(timesyncd()), "[Time]\n");

  // The old pool line is gone and the new one follows a blank line; an IPv6 address is taken as it
  // is.
  EXPECT_THAT(SetNTP("2001:db8::1"), test::IsOk());
  EXPECT_EQ(test::slurp(ntpsec()), "\npool 2001:db8::1 iburst\n");
}

TEST_F(TimeServer, SavesIntoTimesyncdKeepingOwnerAndMode) {
  units("systemd-timesyncd.service\n");
  test::put(timesyncd(), "[Time]\n#NTP=\n", 0640);
  EXPECT_THAT(SetNTP("time.example"), test::IsOk());
  // The commented #NTP= line stays, the earlier NTP= line is replaced, and no final newline is
  // written.
  EXPECT_EQ(test::slurp(timesyncd()), "[Time]\n#NTP=\n\nNTP=time.example");
  EXPECT_THAT(SetNTP("other.example"), test::IsOk());
  EXPECT_EQ(test::slurp(timesyncd()), "[Time]\n#NTP=\n\nNTP=other.example");
  // The 0640 mode given at creation survives both rewrites.
  struct stat st {};
  ASSERT_EQ(::stat(timesyncd().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(systemctl().back(), (std::vector<std::string>{"restart", "systemd-timesyncd.service"}));
  // No temporary file is left beside it.
  EXPECT_EQ(
      std::distance(fs::directory_iterator(timesyncd().parent_path()), fs::directory_iterator()),
      1);
}

TEST_F(TimeServer, RefusedServersTouchNothing) {
  units("ntp.service\n");
  test::put(ntp(), "pool a.example iburst\n");
  // Refused servers are an empty or blank server, any space, tab or newline inside, a leading
  // dash, and '#'.
  for (const char* server : {"", "   ", "a b", "a\tb", "a\nserver evil.example", "-4", "a#b"}) {
    SCOPED_TRACE(server);
    auto st = SetNTP(server);
    EXPECT_THAT(st, test::FailsWith("invalid NTP server"));
  }
  // No systemctl call is made at all, so servers are checked before back-end detection, and the
  // file keeps its old line.
  EXPECT_TRUE(systemctl().empty());
  EXPECT_EQ(test::slurp(ntp()), "pool a.example iburst\n");
}

TEST_F(TimeServer, FileAndRestartFailures) {
  units("systemd-timesyncd.service\n");
  const std::string path = timesyncd().string();
  // The errors nest: the read step wraps the open error, and both name the full path.
  EXPECT_THAT(SetNTP("time.example"),
              test::FailsWith("read " + path + ": open " + path + ": no such file or directory"));

  fs::create_directories(timesyncd());  // a directory where the file should be
  EXPECT_THAT(SetNTP("time.example"),
              test::FailsWith("read " + path + ": read " + path + ": is a directory"));
  fs::remove(timesyncd());
  // Only timesyncd is listed, so each detection makes three look-ups; two failed saves give six
  // calls and no restart.
  EXPECT_EQ(systemctl().size(), 6u);  // three look-ups each, no restart

  units("ntp.service\n");
  test::put(ntp(), "pool a.example iburst\n");
  test::put(root() / "restart.status", "1");
  // A failed restart is reported with its unit, after the file has already been written.
  EXPECT_THAT(SetNTP("time.example"), test::FailsWith("restart ntp.service: exit status 1"));
  EXPECT_EQ(test::slurp(ntp()), "\npool time.example iburst\n");  // the new file stays

  // The unit exists but its directory does not: the new file cannot be made.
  units("ntpsec.service\n");
  auto st = SetNTP("time.example");
  ASSERT_FALSE(st.has_value());
  // Only the prefix up to "open" is compared.
  EXPECT_TRUE(st.error().message().starts_with("write " + ntpsec().string() + ": open "))
      << st.error().message();
}

TEST_F(TimeServer, ConcurrentSavesAreTakenOneAtATime) {
  units("ntp.service\n");
  test::put(ntp(), "driftfile x\n");
  // Each save adds one blank line before the new pool line; an interleaved
  // read-modify-write would lose some.
  constexpr int kSaves = 8;
  std::vector<std::thread> threads;
  // Eight threads save at once, each to a different server; the order they finish in is not fixed,
  // so only the start and the end of the file are compared.
  for (int i = 0; i < kSaves; ++i)
    threads.emplace_back(
        [i] { EXPECT_THAT(SetNTP("s" + std::to_string(i) + ".example"), test::IsOk()); });
  for (auto& t : threads)
    t.join();
  const std::string content = test::slurp(ntp());
  // For kSaves = 8 the head is "driftfile x", then 9 newlines, then "pool s".
  const std::string head = "driftfile x" + std::string(kSaves + 1, '\n') + "pool s";
  EXPECT_TRUE(content.starts_with(head)) << content;
  EXPECT_TRUE(content.ends_with(".example iburst\n")) << content;
  // Each save looks up ntpsec and ntp and then restarts: 3 × 8 = 24 calls.
  EXPECT_EQ(systemctl().size(), 3u * kSaves);  // two look-ups and the restart each
}

}  // namespace
}  // namespace tarvo::helper
