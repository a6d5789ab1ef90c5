// The one-time setup code of a gateway without an account, on the executor's
// side: made once and kept, shown in the banners, compared, removed; what
// another account may have put in its place is never read or written through.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "gateway_root.hpp"
#include "helper/first_setup.hpp"
#include "matchers.hpp"
#include "stderr_capture.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tarvo::helper::checkSetupCodeHere;
using tarvo::helper::clearSetupCodeHere;
using tarvo::helper::normalizeSetupCode;
using tarvo::helper::prepareSetupCodeHere;
using tarvo::test::IsOk;
using tarvo::test::put;
using tarvo::test::slurp;
using ::testing::HasSubstr;

// Dashes, spaces and the line ending are dropped and letters upper-cased. An underscore, a quote,
// a 65-character input or a non-ASCII letter is refused with "".
TEST(SetupCode, TypedFormsAreNormalized) {
  struct Case {
    std::string typed;
    std::string want;  // "": refused
  } cases[] = {
      {"K7QF-3MZD-W9RX", "K7QF3MZDW9RX"},
      {" k7qf 3mzd w9rx\n", "K7QF3MZDW9RX"},
      {"K7QF_3MZD", ""},
      {"K7QF-3MZD-W9RX\"", ""},
      {std::string(65, 'A'), ""},
      {"\xc3\x84", ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(normalizeSetupCode(c.typed), c.want) << c.typed;
}

class SetupCodeFiles : public tarvo::test::GatewayRoot {
 protected:
  fs::path codeFile() const { return stateDir() / "setup.code"; }
  fs::path issue() const { return root() / "etc/issue.d/tarvo-webapi-setup.issue"; }
  fs::path motd() const { return root() / "run/motd.d/tarvo-webapi-setup"; }
  // Returns what preparing the code logged.
  std::string prepare() {
    tarvo::test::StderrCapture err;
    EXPECT_THAT(prepareSetupCodeHere(), IsOk());
    return err.text();
  }
};

TEST_F(SetupCodeFiles, MadeOnceShownComparedAndRemoved) {
  const std::string log = prepare();
  const std::string code = slurp(codeFile());
  // Twelve code characters plus one trailing byte; checks below use only the first twelve.
  ASSERT_EQ(code.size(), 13u);
  struct stat st {};
  ASSERT_EQ(::stat(codeFile().c_str(), &st), 0);
  // Only the owner may read or write the code file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Displayed in groups of four, for example K7QF3MZDW9RX as K7QF-3MZD-W9RX.
  const std::string shown = code.substr(0, 4) + "-" + code.substr(4, 4) + "-" + code.substr(8, 4);
  EXPECT_THAT(log, HasSubstr("setup code " + shown));
  EXPECT_THAT(slurp(issue()), HasSubstr("http://\\4/ and set it with the setup code " + shown));
  EXPECT_THAT(slurp(motd()), HasSubstr("setup code " + shown));

  prepare();  // kept, not made again
  EXPECT_EQ(slurp(codeFile()), code);
  // Each value_or default is the opposite of the expected answer, so an error result also fails
  // the check.
  EXPECT_EQ(checkSetupCodeHere(code.substr(0, 12)).value_or(false), true);
  EXPECT_EQ(checkSetupCodeHere(std::string(12, 'A')).value_or(true), false);
  // A prefix of the code is refused, not just a wrong code.
  EXPECT_EQ(checkSetupCodeHere(code.substr(0, 11)).value_or(true), false);

  EXPECT_THAT(clearSetupCodeHere(), IsOk());
  for (const fs::path& gone : {codeFile(), issue(), motd()})
    EXPECT_FALSE(fs::exists(gone)) << gone;
  EXPECT_THAT(clearSetupCodeHere(), IsOk());  // nothing left to remove is no failure
  // Once cleared, even the former code no longer checks.
  EXPECT_EQ(checkSetupCodeHere(code.substr(0, 12)).value_or(true), false);
}

// Both a link and a file others can read hold the planted code. The check must refuse that code,
// and prepare must replace the file with a fresh regular one.
TEST_F(SetupCodeFiles, WhatOthersPutThereIsNeitherTrustedNorWrittenThrough) {
  const std::string planted = "AAAABBBBCCCC\n";
  fs::create_directories(stateDir());
  const fs::path target = root() / "elsewhere";
  put(target, planted);
  struct Case {
    const char* what;
    std::function<void()> make;
  } cases[] = {
      {"a link", [&] { fs::create_symlink(target, codeFile()); }},
      {"a file others may read", [&] { put(codeFile(), planted, 0644); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(codeFile());
    c.make();
    EXPECT_EQ(checkSetupCodeHere("AAAABBBBCCCC").value_or(true), false);
    prepare();
    EXPECT_FALSE(fs::is_symlink(codeFile()));
    EXPECT_NE(slurp(codeFile()), planted);
    // The link's target is unchanged, so prepare did not write through the link.
    EXPECT_EQ(slurp(target), planted);
  }
}

}  // namespace
