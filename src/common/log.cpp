#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tarvo::log {

std::string timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return std::string(buf, n);
}

void line(std::string_view message) {
  std::string out = timestamp();
  out += ' ';
  out += message;
  out += '\n';
  // One write per line: concurrent lines never interleave. A short write or an
  // interrupted one is carried on; any other failure drops the rest of the line.
  std::string_view rest = out;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tarvo::log
