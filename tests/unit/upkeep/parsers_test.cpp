// What the service reads from `apt-cache policy` and `df` output, and which
// log names the clean-up takes.
#include <gtest/gtest.h>

#include <string>

#include "helper/system.hpp"
#include "matchers.hpp"

namespace tarvo::helper {
namespace {

using test::FailsWith;

// English apt-cache policy output. The candidate's epoch and tilde are kept in the returned
// version.
constexpr const char* kPolicy =
    "tarvo-gateway:\n"
    "  Installed: 1.4.2-1\n"
    "  Candidate: 2:1.5.0~rc1-3\n"
    "  Version table:\n"
    " *** 1.4.2-1 500\n"
    "        500 https://repo.example.net/debian bookworm/main amd64 Packages\n";

// Output with German labels, where (keine) marks a missing version.
constexpr const char* kPolicyGerman =
    "tarvo-gateway:\n"
    "  Installiert:           (keine)\n"
    "  Installationskandidat: 1.5.0\n"
    "  Versionstabelle:\n";

// versionFromPolicy takes the first trimmed line that starts with the field's label in either
// language and returns the trimmed rest. An empty rest or its own language's marker gives "no
// candidate version for <package>". No matching line gives "candidate version not found". A line
// of 64 KiB ends the reading, while 64 KiB minus one is still read past.
TEST(VersionFromPolicy, FieldsMarkersAndLanguages) {
  struct Case {
    std::string output;
    AptField field;
    const char* want;   // the version, or
    const char* error;  // the error text
  };
  const auto I = AptField::kInstalled;
  const auto C = AptField::kCandidate;
  const std::string none = "no candidate version for tarvo-gateway";
  const std::string notFound = "candidate version not found";
  for (const Case& c : {
           Case{kPolicy, I, "1.4.2-1", nullptr},
           Case{kPolicy, C, "2:1.5.0~rc1-3", nullptr},
           Case{kPolicyGerman, I, nullptr, none.c_str()},
           Case{kPolicyGerman, C, "1.5.0", nullptr},
           Case{"   Installed:   7.0 \t\r\n", I, "7.0", nullptr},
           Case{"Installed:7.0", I, "7.0", nullptr},
           Case{"Installed: (none)\n", I, nullptr, none.c_str()},
           Case{"Candidate: (none)\n", C, nullptr, none.c_str()},
           Case{"Installed:\n", I, nullptr, none.c_str()},
           Case{"Installiert:   \n", I, nullptr, none.c_str()},
           // A marker belongs to its own language.
           Case{"Installed: (keine)\n", I, "(keine)", nullptr},
           Case{"Installiert: (none)\n", I, "(none)", nullptr},
           // The first matching line decides, in either language.
           Case{"Installed: (none)\nInstalled: 1.0\n", I, nullptr, none.c_str()},
           Case{"Installiert: 3.0\nInstalled: 1.0\n", I, "3.0", nullptr},
           // Field names are matched at the start of the trimmed line, with their case.
           Case{"Not Installed: 1.0\ninstalled: 2.0\n", I, nullptr, notFound.c_str()},
           Case{"Candidate: 1.0\n", I, nullptr, notFound.c_str()},
           Case{"", I, nullptr, notFound.c_str()},
           Case{"", C, nullptr, notFound.c_str()},
           Case{"\n\n\n", C, nullptr, notFound.c_str()},
           // A line too long ends the reading.
           Case{std::string(64 * 1024, 'x') + "\nInstalled: 1.0\n", I, nullptr, notFound.c_str()},
           Case{std::string(64 * 1024 - 1, 'x') + "\nInstalled: 1.0\n", I, "1.0", nullptr},
       }) {
    SCOPED_TRACE(c.output.substr(0, 40));
    auto got = versionFromPolicy(c.output, "tarvo-gateway", c.field);
    if (c.want != nullptr) {
      ASSERT_THAT(got, test::IsOk());
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_THAT(got, FailsWith(c.error));
    }
  }
}

// Only a version missing from a found line gets kNoVersion. Output with no such line at all fails
// with another kind.
TEST(VersionFromPolicy, OnlyTheMissingVersionHasItsOwnKind) {
  auto none = versionFromPolicy("Installed: (none)", "tarvo-gateway-webapp", AptField::kInstalled);
  EXPECT_THAT(none, FailsWith("no candidate version for tarvo-gateway-webapp"));
  EXPECT_EQ(none.error().kind(), ErrorKind::kNoVersion);
  EXPECT_NE(versionFromPolicy("", "p", AptField::kInstalled).error().kind(), ErrorKind::kNoVersion);
}

// usageFromDf trims the first line holding '/', splits it on single blanks and returns the piece
// holding '%', or "N.A." when there is none. A header line has no slash and is skipped. The
// tab-separated line stays one piece, so it comes back whole, and "/ % /" gives "%". A 64 KiB line
// ends the reading.
TEST(UsageFromDf, FirstLineWithASlashDecides) {
  struct Case {
    std::string output;
    const char* want;
  };
  for (const Case& c : {
           Case{"Filesystem     1K-blocks    Used Available Use% Mounted on\n"
                "/dev/sda1       30830588 12345678  16890962  43% /\n",
                "43%"},
           Case{"Filesystem 1K-blocks Used Available Use% Mounted on\n"
                "overlay 61255492 25565228 32548936 44% /\n"
                "/dev/sdb1 100 99 1 99% /data\n",
                "44%"},
           Case{"   /dev/root 100 42 58 42%   \r\n", "42%"},
           // A device name long enough to stand alone: its line has no "%" piece,
           // and the line after it is not read.
           Case{"Filesystem 1K-blocks Used Available Use% Mounted on\n"
                "/dev/mapper/vg--gateway--very--long--logical--volume--name\n"
                "                 30830588 12345678  16890962  43% /\n",
                "N.A."},
           // Only single blanks separate pieces.
           Case{"/dev/sda1\t100\t42%\t/\n", "/dev/sda1\t100\t42%\t/"},
           Case{"Filesystem Use%\n", "N.A."},
           Case{"", "N.A."},
           Case{"\n \n", "N.A."},
           Case{"/ % /", "%"},
           Case{std::string(64 * 1024, '/') + "\n/dev/sda1 1 1 1 5% /\n", "N.A."},
       }) {
    SCOPED_TRACE(c.output.substr(0, 60));
    EXPECT_EQ(usageFromDf(c.output), c.want);
  }
}

// isLogToClean matches the start of a base name, with case, against opcuaLogs, amqpLogs,
// alarmLogs, bufferLogs, syslog and daemon.log. "daemon", "daemonXlog", "xsyslog", "Syslog" and
// the empty name do not match.
TEST(IsLogToClean, PrefixesOnBaseNames) {
  for (const char* name : {"opcuaLogs_1.log", "opcuaLogs", "amqpLogs.log.2.gz", "alarmLogs-2024",
                           "bufferLogs.log", "syslog", "syslog.1", "syslog.2.gz", "syslog.d",
                           "daemon.log", "daemon.log.1", "bufferLogs $(touch x); 'q'.log"}) {
    EXPECT_TRUE(isLogToClean(name)) << name;
  }
  for (const char* name : {"", "kern.log", "daemon", "daemonXlog", "Syslog", "xsyslog",
                           "opcualogs_1.log", "amqp.log", "auth.log"}) {
    EXPECT_FALSE(isLogToClean(name)) << name;
  }
}

}  // namespace
}  // namespace tarvo::helper
