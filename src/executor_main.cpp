// The executor: the root side of the service. It performs the host operations
// of the catalogue (helper/exec_catalogue.hpp) for the front, which runs
// without privileges and alone reads anything that comes from the network.
//
// Under the service manager it is socket-activated: it gets the listening
// socket of tarvo-webapi-executor.socket and serves every allowed connection
// until it is stopped. Started by the front itself (the front started
// directly, as in a sample run or a test), it gets its one connection as
// descriptor 3 and ends with it. It takes no arguments and reads no .env: its
// environment is the unit's, or the front's that started it.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "common/listen_fds.hpp"
#include "common/log.hpp"
#include "common/seqpacket.hpp"
#include "helper/exec_server.hpp"

int main() {
  using namespace tarvo;
  // Answers to a front that has gone fail as errors, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  helper::exec::ServeOptions options;
  options.allowed = helper::exec::allowedPeers();

  const std::vector<int> handed = takeListenFds();
  bool listening = false;
  if (handed.size() == 1 && seqpacket::isSeqpacket(handed[0], &listening) && listening) {
    helper::exec::serveListener(handed[0], options);
    log::line("executor: the listening socket was closed");
    return 1;
  }
  if (handed.empty() && seqpacket::isSeqpacket(3, &listening) && !listening) {
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    helper::exec::serveConnection(Fd(3), options);
    // The front has gone (or broke the rules). Programs still running go on
    // in their own process groups, as they did when the front itself ran
    // them and ended.
    std::fflush(stderr);
    _exit(0);
  }
  log::line(
      "executor: no socket to serve: start it through tarvo-webapi-executor.socket, or let "
      "tarvo-webapi start it");
  return 2;
}
