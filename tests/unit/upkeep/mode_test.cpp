// Mode switches, the verified install, the mode check and the one-at-a-time
// rule of switches and updates, with stand-in host programs.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gateway_root.hpp"
#include "helper/system.hpp"
#include "helper/verified_script.hpp"
#include "matchers.hpp"

namespace tarvo::helper {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FailsWith;
using test::FailsWithKind;
using test::IsOk;

// A script whose digest is known independently of the code under test.
constexpr const char* kScript = R"sh(echo installing
stat -c '%a' "$0" "$(dirname "$0")"
echo "$0"
)sh";
// The lower-case hex SHA-256 of kScript. One test also passes it in upper case.
constexpr const char* kScriptSha256 =
    "a3651cee2de2a3671aa35af66bfbf8134ae427c80d125d5ed506ef06baf94e3d";
// Origin of the install script. The checks on curl's arguments show the URL as this origin
// followed by /install_influx.sh.
constexpr const char* kOrigin = "http://install.test";

// TMPDIR points at root()/tmp, so tmpEmpty() can prove every download was removed, and both
// install settings start unset. sudo appends its command line to its log and then runs it. apt and
// systemctl only record. curl copies served() to its --output path after sleeping the seconds in
// root()/delay, 0 when that file is absent, or fails with exit 22 when served() is missing.
class Mode : public test::GatewayRoot {
 protected:
  void SetUp() override {
    GatewayRoot::SetUp();
    // Each variable's prior value, or its absence, is saved before it is cleared, so TearDown can
    // put the environment back as it was.
    for (const char* name : {"TMPDIR", kInstallOriginSetting, kInstallDigestSetting}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v != nullptr ? std::optional<std::string>(v) : std::nullopt);
      ::unsetenv(name);
    }
    fs::create_directories(tmp());
    ::setenv("TMPDIR", tmp().c_str(), 1);
    recorder("sudo");
    standIn("sudo",
            "echo \"$*\" >> " + test::shellQuote(callsLog("sudo").string()) + "\nexec \"$@\"");
    for (const char* name : {"apt", "systemctl"})
      recorder(name);
    // curl hands out the file `served` for any URL, after `delay`.
    standIn("curl",
            "while [ $# -gt 0 ]; do case $1 in --output) out=$2; shift;; esac; shift; done\n"
            "sleep $(cat " +
                test::shellQuote((root() / "delay").string()) +
                " 2>/dev/null || echo 0)\n"
                "src=" +
                test::shellQuote(served().string()) +
                "\n[ -e \"$src\" ] || { echo 'curl: (22) The requested URL returned "
                "error: 404' >&2; exit 22; }\ncat \"$src\" > \"$out\"");
  }
  // The environment is restored before GatewayRoot::TearDown, in reverse order of SetUp.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    GatewayRoot::TearDown();
  }

  fs::path tmp() const { return root() / "tmp"; }
  fs::path served() const { return root() / "served.sh"; }
  bool tmpEmpty() const { return fs::is_empty(tmp()); }

 private:
  // Pairs each variable name with its earlier value; nullopt means it was not set and TearDown
  // unsets it.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// The five sudo calls a local switch makes before the install, in this order. Tests index the
// install's calls from position 5.
const std::vector<std::string> kLocalBeforeInstall = {
    "apt update",
    "systemctl disable tarvo-buffer.service",
    "systemctl stop tarvo-buffer.service",
    "systemctl disable tarvo-amqp.service",
    "systemctl stop tarvo-amqp.service",
};

// Settings that cannot let the install succeed fail the switch before its
// first step: the buffer and the uplink keep running, and no script runs.
TEST_F(Mode, LocalStartNeverRunsAnUnverifiedScript) {
  // If the served script ever ran it would create root()/ran, so the file's absence at the end
  // proves that no case executed it.
  test::put(served(), "touch " + test::shellQuote((root() / "ran").string()) + "\n");
  struct Case {
    const char* origin;
    const char* digest;
    std::string cause;
  };
  // A missing or empty digest share one message. A wrong length or a non-hex digit gets the format
  // message, and an unset origin with a valid digest gets its own. Each case fails before the
  // first sudo call.
  for (const Case& c : {
           Case{kOrigin, nullptr,
                "INFLUX_INSTALL_SHA256 is not set, and an install script is only run after its "
                "digest has been checked"},
           Case{kOrigin, "",
                "INFLUX_INSTALL_SHA256 is not set, and an install script is only run after its "
                "digest has been checked"},
           Case{kOrigin, "abc123",
                "INFLUX_INSTALL_SHA256 is not a SHA-256 digest (64 hexadecimal digits)"},
           Case{kOrigin, "g651cee2de2a3671aa35af66bfbf8134ae427c80d125d5ed506ef06baf94e3d",
                "INFLUX_INSTALL_SHA256 is not a SHA-256 digest (64 hexadecimal digits)"},
           Case{nullptr, kScriptSha256, "INFLUX_INSTALL_ORIGIN is not set"},
       }) {
    SCOPED_TRACE(c.cause);
    // Clears the sudo log so each case is checked on its own calls.
    fs::remove(callsLog("sudo"));
    c.origin ? ::setenv(kInstallOriginSetting, c.origin, 1) : ::unsetenv(kInstallOriginSetting);
    c.digest ? ::setenv(kInstallDigestSetting, c.digest, 1) : ::unsetenv(kInstallDigestSetting);
    EXPECT_THAT(TarvoLocalStart(), FailsWith("install influx failed: " + c.cause + "\n"));
    EXPECT_EQ(calls("sudo"), std::vector<std::string>{});
  }
  EXPECT_EQ(calls("apt"), std::vector<std::string>{});
  EXPECT_EQ(calls("systemctl"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(root() / "ran"));
  EXPECT_TRUE(tmpEmpty());
}

// With a matching digest there are 8 sudo calls: the five before the install, curl, then enable
// and start of tarvo-influx. The script's own run is not among them.
TEST_F(Mode, LocalStartInstallsAVerifiedScript) {
  test::put(served(), kScript);
  ::setenv(kInstallOriginSetting, kOrigin, 1);
  ::setenv(kInstallDigestSetting, kScriptSha256, 1);
  EXPECT_THAT(TarvoLocalStart(), IsOk());
  auto sudo = calls("sudo");
  ASSERT_EQ(sudo.size(), kLocalBeforeInstall.size() + 3);
  EXPECT_EQ(std::vector<std::string>(sudo.begin(), sudo.begin() + 5), kLocalBeforeInstall);
  // curl writes to a file whose name starts with tmp()/tarvo-install., which places the download
  // under TMPDIR.
  EXPECT_TRUE(sudo[5].starts_with("curl --fail --silent --show-error --location --output " +
                                  (tmp() / "tarvo-install.").string()))
      << sudo[5];
  EXPECT_TRUE(sudo[5].ends_with(" --url http://install.test/install_influx.sh")) << sudo[5];
  EXPECT_EQ(sudo[6], "systemctl enable tarvo-influx.service");
  EXPECT_EQ(sudo[7], "systemctl start tarvo-influx.service");
  EXPECT_TRUE(tmpEmpty());
}

// The install runs the package manager: it is not killed at the bound of the
// other steps, which would leave dpkg half-way.
TEST_F(Mode, LocalStartLetsTheInstallOutlastTheStepBound) {
  // The served script sleeps 6 s and the switch is still expected to succeed, so the install
  // step's bound is longer than that.
  test::put(served(), "sleep 6\necho installed\n");
  ::setenv(kInstallOriginSetting, kOrigin, 1);
  ::setenv(kInstallDigestSetting,
           "f7380c9c2b3f2e9e357b8f96843f42da375de2549f0e9669d0aee2d375fb83ea", 1);
  EXPECT_THAT(TarvoLocalStart(), IsOk());
  EXPECT_EQ(calls("sudo").back(), "systemctl start tarvo-influx.service");
}

// Both the lower-case and the upper-case forms of the digest are accepted.
TEST_F(Mode, VerifiedScriptRunsOnlyWhenItsDigestMatches) {
  const std::string url = std::string(kOrigin) + "/install_influx.sh";
  test::put(served(), kScript);
  std::string upper = kScriptSha256;
  for (char& ch : upper)
    ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (const std::string& digest : {std::string(kScriptSha256), upper}) {
    auto out = runVerifiedScript(url, digest, 5s);
    ASSERT_THAT(out, IsOk());
    // The file was private while it ran, and it is gone with its directory now.
    const std::string prefix = "installing\n600\n700\n" + (tmp() / "tarvo-install.").string();
    EXPECT_TRUE(out->starts_with(prefix)) << *out;
    EXPECT_TRUE(tmpEmpty());
  }

  const std::string marker = (root() / "ran").string();
  // After the file is altered, the error reports the digest fileSha256 computes for served() next
  // to the expected one. The marker stays absent, so the script never ran.
  test::put(served(), "echo tampered; touch " + test::shellQuote(marker) + "\n");
  auto wrong = runVerifiedScript(url, kScriptSha256, 5s);
  EXPECT_THAT(wrong,
              FailsWith("SHA-256 mismatch: got " + fileSha256(served().string()).value_or("?") +
                        ", expected " + kScriptSha256));
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_TRUE(tmpEmpty());

  // A failed download gives the bare "download: exit status 22". curl's stderr is kept separately
  // in output().
  fs::remove(served());
  auto missing = runVerifiedScript(url, kScriptSha256, 5s);
  EXPECT_THAT(missing, FailsWith("download: exit status 22"));
  EXPECT_EQ(missing.error().output(), "curl: (22) The requested URL returned error: 404\n");
  EXPECT_TRUE(tmpEmpty());

  // An empty digest is refused with its own message.
  EXPECT_THAT(runVerifiedScript(url, "", 5s),
              FailsWith("no SHA-256 digest to check the script against"));
}

// Download and run share one bound: each alone would fit in it, both do not.
TEST_F(Mode, VerifiedScriptHasOneBound) {
  // Download and run each wait 0.4 s. Each alone fits in the 600 ms bound, but together they take
  // 800 ms, giving kTimedOut. The download is removed even then.
  test::put(served(), "sleep 0.4\n");
  test::put(root() / "delay", "0.4");
  auto out =
      runVerifiedScript("http://install.test/x",
                        "3e80316edfe2fc131bf180430b999cef9818ff88c3462e8f0626af4c31d0ea6a", 600ms);
  EXPECT_THAT(out, FailsWithKind(ErrorKind::kTimedOut));
  EXPECT_TRUE(tmpEmpty());
}

// An online switch disables and stops influx, then enables and starts buffer and amqp: six sudo
// calls.
TEST_F(Mode, OnlineStart) {
  EXPECT_THAT(TarvoOnlineStart(), IsOk());
  EXPECT_EQ(calls("sudo"), (std::vector<std::string>{
                               "systemctl disable tarvo-influx.service",
                               "systemctl stop tarvo-influx.service",
                               "systemctl enable tarvo-buffer.service",
                               "systemctl start tarvo-buffer.service",
                               "systemctl enable tarvo-amqp.service",
                               "systemctl start tarvo-amqp.service",
                           }));
  // Now systemctl fails only on start. The first start, of the buffer, ends the switch with "start
  // buffer failed: ", the status and the stderr.
  standIn("systemctl",
          "[ \"$1\" = start ] && { echo \"Job for $2 failed.\" >&2; exit 1; }; exit 0");
  EXPECT_THAT(
      TarvoOnlineStart(),
      FailsWith("start buffer failed: exit status 1\nJob for tarvo-buffer.service failed.\n"));
}

// ModeCheck runs "systemctl is-active tarvo-buffer.service" without sudo. It gives true only when
// the trimmed output is "active", so " active \n\n" counts while "activating" or empty output do
// not. Any nonzero exit is an error, even with "inactive" printed, with the text "systemctl check:
// " plus the status and output.
TEST_F(Mode, ModeCheckAsksTheServiceManagerDirectly) {
  struct Case {
    const char* script;
    std::optional<bool> want;
    const char* error;
  };
  for (const Case& c : {
           Case{"echo active", true, nullptr},
           Case{"printf ' active \\n\\n'", true, nullptr},
           Case{"echo activating", false, nullptr},
           Case{"", false, nullptr},
           Case{"echo inactive; exit 3", std::nullopt,
                "systemctl check: exit status 3\ninactive\n"},
           Case{"echo 'Failed to connect to bus' >&2; exit 1", std::nullopt,
                "systemctl check: exit status 1\nFailed to connect to bus\n"},
       }) {
    SCOPED_TRACE(c.script);
    standIn("systemctl",
            "echo \"$*\" > " + test::shellQuote((root() / "args").string()) + "\n" + c.script);
    auto got = ModeCheck();
    if (c.want) {
      ASSERT_THAT(got, IsOk());
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_THAT(got, FailsWith(c.error));
    }
    EXPECT_EQ(test::slurp(root() / "args"), "is-active tarvo-buffer.service\n");
  }
  EXPECT_TRUE(calls("sudo").empty());
}

// Switches and updates started together run one after the other: no two of
// their host commands ever overlap. Each call of the stand-in holds on for a
// moment and notes when it finds another one running (as it would without
// the rule: every thread starts at once).
TEST_F(Mode, SwitchesAndUpdatesRunOneAtATime) {
  // mkdir of busy fails while another call holds it, and that call then touches overlap. Each call
  // holds busy for 50 ms before releasing it.
  const std::string busy = test::shellQuote((root() / "busy").string());
  const std::string overlap = test::shellQuote((root() / "overlap").string());
  standIn("sudo", "mkdir " + busy + " 2>/dev/null || touch " + overlap +
                      "\nsleep 0.05\necho \"$*\" >> " +
                      test::shellQuote(callsLog("sudo").string()) + "\nrmdir " + busy +
                      " 2>/dev/null; exit 0");
  std::vector<std::thread> threads;
  std::vector<Status> results(4);
  threads.emplace_back([&] { results[0] = TarvoOnlineStart(); });
  threads.emplace_back([&] { results[1] = TarvoOnlineStart(); });
  threads.emplace_back([&] { results[2] = UpdateGateway(); });
  threads.emplace_back([&] { results[3] = UpdateGateway(); });
  for (auto& t : threads)
    t.join();
  for (const Status& st : results)
    EXPECT_THAT(st, IsOk());
  EXPECT_FALSE(fs::exists(root() / "overlap"));
  // Two online switches of 6 calls each and two updates of 4 each make 20 calls, so every run
  // completed.
  EXPECT_EQ(calls("sudo").size(), 2 * 6 + 2 * 4u);
}

// An update runs apt update, installs two packages and restarts tarvo-webapi.
TEST_F(Mode, UpdateStopsAtTheFailingStep) {
  EXPECT_THAT(UpdateGateway(), IsOk());
  EXPECT_EQ(calls("sudo"), (std::vector<std::string>{
                               "apt update",
                               "apt install -y tarvo-gateway",
                               "apt install -y tarvo-gateway-webapp",
                               "systemctl restart tarvo-webapi.service",
                           }));
  fs::remove(callsLog("sudo"));
  // When apt install exits with 100, the update stops after the first install. Its error uses ": "
  // rather than " failed: " after the step name.
  standIn("apt",
          "[ \"$1\" = install ] && { echo 'E: Unable to locate package'; exit 100; }; "
          "echo 'Hit:1 bookworm InRelease'");
  EXPECT_THAT(UpdateGateway(),
              FailsWith("install tarvo-gateway: exit status 100\nE: Unable to locate package\n"));
  EXPECT_EQ(calls("sudo"),
            (std::vector<std::string>{"apt update", "apt install -y tarvo-gateway"}));
}

}  // namespace
}  // namespace tarvo::helper
