#include "common/env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.hpp"

namespace tarvo {
namespace {

// A line longer than this (its line end included) ends the reading.
constexpr std::size_t kMaxLine = 64 * 1024;

// Length of the white-space character at the start of s, or 0.
std::size_t spaceAt(std::string_view s) {
  if (s.empty()) return 0;
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto b = [&](std::size_t i) { return i < s.size() ? static_cast<unsigned char>(s[i]) : 0; };
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // NEL, NBSP
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;    // U+1680
  if (c == 0xE2 && b(1) == 0x80) {
    unsigned t = b(2);
    if ((t >= 0x80 && t <= 0x8A) || t == 0xA8 || t == 0xA9 || t == 0xAF) return 3;
  }
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends s, or 0.
std::size_t spaceBefore(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    std::size_t len = spaceAt(s.substr(s.size() - n));
    if (len == n) return n;
  }
  return 0;
}

void applyLine(std::string_view raw) {
  std::string_view line = trimSpace(raw);
  if (line.empty() || line.front() == '#') return;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return;
  std::string key(trimSpace(line.substr(0, eq)));
  std::string value(trimSpace(line.substr(eq + 1)));
  // setenv cannot carry an empty name or a NUL; the pair is refused as a whole.
  if (key.empty() || key.find('\0') != std::string::npos || value.find('\0') != std::string::npos ||
      ::setenv(key.c_str(), value.c_str(), 1) != 0) {
    log::line("loadEnv: setenv: invalid argument");
  }
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  while (std::size_t n = spaceAt(s))
    s.remove_prefix(n);
  while (std::size_t n = spaceBefore(s))
    s.remove_suffix(n);
  return s;
}

void loadEnvFile(const char* path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::string data;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) break;  // an unreadable file counts as read up to here
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);

  std::string_view rest = data;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // The line and its line end must fit the line limit.
    if (line.size() >= kMaxLine) return;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    applyLine(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
}

void loadEnv() {
  loadEnvFile(".env");
}

}  // namespace tarvo
