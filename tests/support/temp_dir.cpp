/*
 * TempDir makes a uniquely named directory with mkdtemp under TMPDIR, or /tmp when that is unset
 * or empty, and on destruction removes the whole tree, ignoring errors. slurp and put read and
 * write whole files in binary mode, and put creates missing parent directories first.
 */
#include "temp_dir.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace tarvo::test {

TempDir::TempDir(std::string_view tag) {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/tarvo-" +
                     std::string(tag) + "-XXXXXX";
  // mkdtemp replaces the six X's in place, so tmpl then holds the created path; tag "db" gives
  // something like /tmp/tarvo-db-ab12Cd.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp " + tmpl + " failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void put(const fs::path& path, std::string_view text) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void put(const fs::path& path, std::string_view text, mode_t mode) {
  put(path, text);
  ::chmod(path.c_str(), mode);
}

}  // namespace tarvo::test
