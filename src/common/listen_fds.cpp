/*
 * Takes over sockets passed by socket activation. The LISTEN_ variables are checked against this
 * process and turned into descriptors numbered from 3, each with its name. The variables are then
 * removed from the environment, even when they were meant for another process. takeListenFds goes
 * through takeNamedListenFds, so whichever runs first consumes the variables.
 */
#include "common/listen_fds.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "common/number.hpp"

namespace tarvo {

std::vector<ListenFd> takeNamedListenFds() {
  constexpr int kFirst = 3;
  // No more than any service is ever given; a larger count is not believed.
  constexpr std::uint64_t kMost = 64;
  std::vector<ListenFd> fds;
  const char* pid = std::getenv("LISTEN_PID");
  const char* count = std::getenv("LISTEN_FDS");
  const char* names = std::getenv("LISTEN_FDNAMES");
  if (pid != nullptr && count != nullptr) {
    auto forPid = number::parseDigits(pid);
    auto n = number::parseDigits(count);
    // Names come colon-separated in the descriptors' order.
    std::vector<std::string> named;
    // A trailing colon adds no empty name, but "a::b" gives an empty middle one; "web:admin" names
    // descriptor 3 "web" and descriptor 4 "admin".
    for (std::string_view rest = names != nullptr ? names : ""; !rest.empty();) {
      const std::size_t colon = rest.find(':');
      named.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
    if (forPid && *forPid == static_cast<std::uint64_t>(::getpid()) && n && *n <= kMost) {
      for (int fd = kFirst; fd < kFirst + static_cast<int>(*n); ++fd) {
        const auto i = static_cast<std::size_t>(fd - kFirst);
        // A descriptor that cannot be made close-on-exec is skipped, but i still follows fd, so
        // later names stay with their own descriptors.
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0)
          fds.push_back(ListenFd{fd, i < named.size() ? named[i] : std::string("unknown")});
      }
    }
  }
  ::unsetenv("LISTEN_PID");
  ::unsetenv("LISTEN_FDS");
  ::unsetenv("LISTEN_FDNAMES");
  return fds;
}

std::vector<int> takeListenFds() {
  std::vector<int> fds;
  for (const ListenFd& l : takeNamedListenFds())
    fds.push_back(l.fd);
  return fds;
}

}  // namespace tarvo
