// Sockets handed over by the service manager (socket activation): descriptors
// 3, 4, ... when LISTEN_PID names this process and LISTEN_FDS counts them.
#pragma once

#include <vector>

namespace tarvo {

// The handed-over descriptors, made close-on-exec; the three variables are
// removed from the environment so that no program started later takes them
// for its own. Empty when the process was not started so.
std::vector<int> takeListenFds();

}  // namespace tarvo
