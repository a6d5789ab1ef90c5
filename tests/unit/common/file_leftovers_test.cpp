// The temporary files an interrupted replacement leaves behind, and only those,
// are removed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/file.hpp"
#include "matchers.hpp"
#include "temp_dir.hpp"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// A leftover is a hidden name made of a dot, the file's name, ".tmp" and exactly twelve lowercase
// hexadecimal characters, such as ".session.key.tmpdeadbeef0001". Each kept name misses one of
// these parts.
TEST(ReplaceLeftovers, OnlyTheTemporaryFilesOfReplacementsGo) {
  test::TempDir dir("leftovers");
  const std::vector<std::string> leftovers = {".amqpConfig.yaml.tmp0123456789ab",
                                              ".session.key.tmpdeadbeef0001"};
  const std::vector<std::string> kept = {
      "amqpConfig.yaml",
      ".amqpConfig.yaml.tmp0123456789a",    // one digit short
      ".amqpConfig.yaml.tmp0123456789abc",  // one too many
      ".amqpConfig.yaml.tmp0123456789AB",   // not as the writer names them
      "amqpConfig.yaml.tmp0123456789ab",    // not hidden
      ".amqpConfig.yaml.bak0123456789ab",
  };
  for (const auto& name : leftovers)
    test::put(dir / name, "password: secret");
  for (const auto& name : kept)
    test::put(dir / name, "kept");
  // Only regular files are removed, even when a directory's name has the leftover form.
  fs::create_directory(dir / ".sub.tmp0123456789ab");  // a directory of that form stays

  auto removed = removeReplaceLeftovers(dir.path().string());
  ASSERT_THAT(removed, test::IsOk());
  // The count is two, one per leftover; the kept files and the directory add nothing.
  EXPECT_EQ(*removed, 2);
  for (const auto& name : leftovers)
    EXPECT_FALSE(fs::exists(dir / name)) << name;
  for (const auto& name : kept)
    EXPECT_TRUE(fs::exists(dir / name)) << name;
  EXPECT_TRUE(fs::is_directory(dir / ".sub.tmp0123456789ab"));
  // A missing directory is an error of kind kNotFound, not zero removals.
  EXPECT_THAT(removeReplaceLeftovers((dir / "missing").string()),
              test::FailsWithKind(ErrorKind::kNotFound));
}

// With a file name given, the part between the dot and ".tmp" must be exactly that name.
// ".other.conf" differs, and the "tmpX" name has more before its last ".tmp", so only one file
// goes.
TEST(ReplaceLeftovers, InASharedDirectoryOnlyThoseOfTheNamedFile) {
  test::TempDir dir("leftovers-shared");
  test::put(dir.path() / ".timesyncd.conf.tmp0123456789ab", "x");
  test::put(dir.path() / ".other.conf.tmp0123456789ab", "x");
  test::put(dir.path() / ".timesyncd.conf.tmpX.tmp0123456789ab", "x");
  auto removed = removeReplaceLeftovers(dir.path().string(), "timesyncd.conf");
  ASSERT_THAT(removed, test::IsOk());
  EXPECT_EQ(*removed, 1);
  EXPECT_FALSE(fs::exists(dir.path() / ".timesyncd.conf.tmp0123456789ab"));
  EXPECT_TRUE(fs::exists(dir.path() / ".other.conf.tmp0123456789ab"));
  EXPECT_TRUE(fs::exists(dir.path() / ".timesyncd.conf.tmpX.tmp0123456789ab"));
}

}  // namespace
}  // namespace tarvo
