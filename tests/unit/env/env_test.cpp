/*
 * Tests loadEnvFile, which reads a .env file line by line and sets each pair in the process
 * environment. Each test writes a file into a temporary directory, loads it while standard error
 * is captured, and checks both the variables and the log. Variables set by one test stay for the
 * rest of the process, so the tests use distinct names.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "common/env.hpp"
#include "stderr_capture.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;

// Applies a .env text and captures what was logged on standard error.
class LoadEnv : public ::testing::Test {
 protected:
  // Loads the file with standard error captured and returns whatever the loader logged.
  std::string apply(const std::string& text) {
    fs::path file = dir_ / ".env";
    tarvo::test::put(file, text);
    tarvo::test::StderrCapture err;
    tarvo::loadEnvFile(file.c_str());
    return err.text();
  }

  // Returns "<unset>" for a missing variable, so it can be told apart from one set to the empty
  // string.
  static std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "<unset>";
  }

  // tmp_ must be declared before dir_, which is initialised from it.
  tarvo::test::TempDir tmp_{"env"};
  fs::path dir_ = tmp_.path();
};

// Keys and values are trimmed and split at the first "=". Quotes, "#" and "export " have no
// special meaning. A later line wins over both an earlier one and the inherited value.
TEST_F(LoadEnv, AppliesTrimmedPairsAndSkipsTheRest) {
  ::setenv("TE_INHERITED", "from-manager", 1);
  std::string log = apply(
      "# comment\n"
      "\n"
      "   \t \n"
      "  TE_A  =  spaced value  \n"
      "TE_EMPTY=\n"
      "TE_EQ=a=b=c\n"
      "no equals sign here\n"
      "TE_QUOTED=\"kept\" # not a comment\n"
      "export TE_B=1\n"
      "TE_INHERITED=from-file\n"
      "TE_DUP=first\n"
      "TE_DUP=last");
  EXPECT_EQ(log, "");
  EXPECT_EQ(env("TE_A"), "spaced value");
  EXPECT_EQ(env("TE_EMPTY"), "");
  EXPECT_EQ(env("TE_EQ"), "a=b=c");
  EXPECT_EQ(env("TE_QUOTED"), "\"kept\" # not a comment");
  EXPECT_EQ(env("export TE_B"), "1");
  EXPECT_EQ(env("TE_INHERITED"), "from-file");
  EXPECT_EQ(env("TE_DUP"), "last");
}

TEST_F(LoadEnv, CarriageReturnLineEndsGiveTheSameValues) {
  apply("TE_CR1=one\r\nTE_CR2=two\r\n");
  EXPECT_EQ(env("TE_CR1"), "one");
  EXPECT_EQ(env("TE_CR2"), "two");
}

TEST_F(LoadEnv, UnicodeWhiteSpaceIsTrimmed) {
  // NBSP and the ideographic space around key and value.
  apply("\xC2\xA0TE_U\xE3\x80\x80=\xE2\x80\x83v\xC2\xA0\n");
  EXPECT_EQ(env("TE_U"), "v");
}

TEST_F(LoadEnv, RefusedPairIsLoggedAndLaterLinesStillApply) {
  std::string log = apply("=orphan\nTE_AFTER=yes\n");
  EXPECT_EQ(env("TE_AFTER"), "yes");
  // A timestamp of 19 bytes comes first, then the message. Index 4 holds the date's "/" and index
  // 13 the time's ":".
  ASSERT_GE(log.size(), 20u);
  // "YYYY/MM/DD HH:MM:SS " then the message.
  EXPECT_EQ(log.substr(19), " loadEnv: setenv: invalid argument\n");
  EXPECT_EQ(log[4], '/');
  EXPECT_EQ(log[13], ':');
}

TEST_F(LoadEnv, NulInValueIsRefused) {
  // The explicit length of 27 keeps the NUL and the bytes after it. The line holding the NUL is
  // refused and logged, while the next line still applies.
  std::string log = apply(std::string("TE_NUL=a\0b\nTE_AFTER_NUL=ok\n", 27));
  EXPECT_EQ(env("TE_NUL"), "<unset>");
  EXPECT_EQ(env("TE_AFTER_NUL"), "ok");
  EXPECT_NE(log.find("loadEnv: setenv: invalid argument"), std::string::npos);
}

TEST_F(LoadEnv, OverlongLineEndsTheReadingSilently) {
  std::string fits(65535 - 9, 'x');  // "TE_FIT=" + value + "\n" is 65,536 bytes
  std::string longer(65536, 'y');
  std::string log = apply("TE_FIT=xx" + fits + "\nTE_LONG=" + longer + "\nTE_NEVER=1\n");
  // The value is the two "x" plus fits, 65,528 bytes.
  EXPECT_EQ(env("TE_FIT").size(), fits.size() + 2);
  // The longer line ends the reading, so even the short line after it is never applied.
  EXPECT_EQ(env("TE_LONG"), "<unset>");
  EXPECT_EQ(env("TE_NEVER"), "<unset>");
  EXPECT_EQ(log, "");
}

TEST_F(LoadEnv, MissingFileIsSilent) {
  tarvo::test::StderrCapture err;
  tarvo::loadEnvFile((dir_ / "absent").c_str());
  EXPECT_EQ(err.text(), "");
}

}  // namespace
