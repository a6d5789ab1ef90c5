// Sockets handed over by the service manager, told apart by their names.
#include "common/listen_fds.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace tarvo {
namespace {

// In a child of its own (the descriptors 3 and 4 and the environment are the
// process's): two sockets at 3 and 4, the variables as given, then what
// takeNamedListenFds makes of them, as "fd=name;..." through a pipe.
std::string handedOver(bool forThisProcess, const char* count, const char* names) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(out[0]);
    const int keep = ::dup2(out[1], 10);
    for (int fd : {3, 4})
      ::dup2(::socket(AF_UNIX, SOCK_STREAM, 0), fd);
    ::setenv("LISTEN_PID", std::to_string(forThisProcess ? ::getpid() : 1).c_str(), 1);
    ::setenv("LISTEN_FDS", count, 1);
    if (names != nullptr)
      ::setenv("LISTEN_FDNAMES", names, 1);
    else
      ::unsetenv("LISTEN_FDNAMES");
    std::string text;
    for (const ListenFd& l : takeNamedListenFds())
      text += std::to_string(l.fd) + "=" + l.name + ";";
    if (std::getenv("LISTEN_FDNAMES") != nullptr) text += "names left in the environment";
    (void)!::write(keep, text.data(), text.size());
    ::_exit(0);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(ListenFds, NamedInTheirOrder) {
  struct Case {
    bool forThisProcess;
    const char* count;
    const char* names;
    const char* expected;
  };
  const Case cases[] = {
      {true, "2", "http:https", "3=http;4=https;"},
      {true, "2", "https:http", "3=https;4=http;"},
      {true, "1", nullptr, "3=unknown;"},
      {true, "2", "http", "3=http;4=unknown;"},
      {false, "2", "http:https", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.count) + " " + (c.names ? c.names : "(no names)"));
    EXPECT_EQ(handedOver(c.forThisProcess, c.count, c.names), c.expected);
  }
}

}  // namespace
}  // namespace tarvo
