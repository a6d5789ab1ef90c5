// Temporary directories and whole-file helpers for tests.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvo::test {

namespace fs = std::filesystem;

// A fresh directory below $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
class TempDir {
 public:
  explicit TempDir(std::string_view tag = "test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path operator/(const fs::path& rel) const { return path_ / rel; }

 private:
  fs::path path_;
};

// The whole content of a file ("" when it cannot be read).
std::string slurp(const fs::path& path);

// Writes text as the whole content of path, creating the directories above it.
void put(const fs::path& path, std::string_view text);

// put() and then the permission bits.
void put(const fs::path& path, std::string_view text, mode_t mode);

}  // namespace tarvo::test
