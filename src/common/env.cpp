#include "common/env.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.hpp"
#include "common/text.hpp"

namespace tarvo {
namespace {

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

  // A line too long for the line limit ends the reading.
  LineScanner lines(data);
  for (std::string_view line; lines.next(line);)
    applyLine(line);
}

void loadEnv() {
  loadEnvFile(".env");
}

}  // namespace tarvo
