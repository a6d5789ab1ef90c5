#include "common/log.hpp"

#include <unistd.h>

#include <ctime>

#include "common/file.hpp"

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
  // One write per line: concurrent lines never interleave. A log line that
  // cannot be written has nowhere else to go, so its failure is dropped.
  (void)writeAll(STDERR_FILENO, out, "stderr");
}

}  // namespace tarvo::log
