#include "common/listen_fds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "common/number.hpp"

namespace tarvo {

std::vector<int> takeListenFds() {
  constexpr int kFirst = 3;
  // No more than any service is ever given; a larger count is not believed.
  constexpr std::uint64_t kMost = 64;
  std::vector<int> fds;
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  if (pid != nullptr && count != nullptr) {
    auto forPid = number::parseDigits(pid);
    auto n = number::parseDigits(count);
    if (forPid && *forPid == static_cast<std::uint64_t>(::getpid()) && n && *n <= kMost) {
      for (int fd = kFirst; fd < kFirst + static_cast<int>(*n); ++fd) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0) fds.push_back(fd);
      }
    }
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return fds;
}

}  // namespace tarvo
