// Sockets handed over by the service manager (socket activation): descriptors
// 3, 4, ... when LISTEN_PID names this process and LISTEN_FDS counts them.
#pragma once

#include <string>
#include <vector>

namespace tarvo {

// A handed-over descriptor and the name its socket unit gives it
// (FileDescriptorName=; "unknown" when none is given).
struct ListenFd {
  int fd = -1;
  std::string name;
};

// The handed-over descriptors with their names, made close-on-exec; the three
// variables are removed from the environment so that no program started later
// takes them for its own. Empty when the process was not started so.
std::vector<ListenFd> takeNamedListenFds();

// The same without the names.
std::vector<int> takeListenFds();

}  // namespace tarvo
