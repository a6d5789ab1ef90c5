// The executor: the root side of the service. It performs the host operations
// of the catalogue (helper/exec_catalogue.hpp) for the front, which runs
// without privileges and alone reads anything that comes from the network.
//
// It takes no arguments; what it is follows from the socket it is given.
//   - Socket-activated through tarvo-webapi-executor.socket: the executor of
//     the two-unit layout, in a sandbox of its own, serving every allowed
//     connection until it is stopped. The operations that change the whole
//     system (packages, the install script, the time service's file) it hands
//     on to tarvo-webapi-system.service over /run/tarvo-webapi/system.sock.
//   - Socket-activated through tarvo-webapi-system.socket: that unit of
//     whole-system changes, outside any sandbox, serving root (the executor)
//     alone and performing everything itself.
//   - Started by the front itself (the front started directly, as in a sample
//     run or a test), it gets its one connection as descriptor 3, performs
//     everything itself and ends with the connection.
// Under the service manager it reads the service's settings itself, from
// /etc/tarvo-gateway/webapi.env (never from a place the front can write), and
// drops the secrets among them; started by the front, it has the front's
// environment, without them already.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "common/env.hpp"
#include "common/listen_fds.hpp"
#include "common/log.hpp"
#include "common/seqpacket.hpp"
#include "config/paths.hpp"
#include "helper/exec_client.hpp"
#include "helper/exec_server.hpp"
#include "helper/settings.hpp"

namespace {

// The settings of the service, as the front reads them at its start; no
// program this process runs inherits the secrets among them.
void loadSettings() {
  tarvo::loadEnvFile(tarvo::config::settingsEnvFile().c_str());
  for (const char* secret : {"SERVER_SECRET", "ADMIN_PASSWORD"})
    ::unsetenv(secret);
}

}  // namespace

int main() {
  using namespace tarvo;
  // Answers to a front that has gone fail as errors, not as a signal.
  ::signal(SIGPIPE, SIG_IGN);
  helper::exec::ServeOptions options;

  const std::vector<int> handed = takeListenFds();
  bool listening = false;
  if (handed.size() == 1 && seqpacket::isSeqpacket(handed[0], &listening) && listening) {
    loadSettings();
    helper::removeInterruptedWrites();
    std::unique_ptr<helper::exec::Client> wholeSystem;
    if (seqpacket::boundPath(handed[0]) == config::systemSocket()) {
      options.allowed = {0};
    } else {
      options.allowed = helper::exec::allowedPeers();
      wholeSystem = std::make_unique<helper::exec::Client>(
          helper::exec::Client::Options{.program = "", .socketPath = config::systemSocket()});
      options.wholeSystem = wholeSystem.get();
    }
    helper::exec::serveListener(handed[0], options);
    log::line("executor: the listening socket was closed");
    return 1;
  }
  if (handed.empty() && seqpacket::isSeqpacket(3, &listening) && !listening) {
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    helper::removeInterruptedWrites();
    options.allowed = helper::exec::allowedPeers();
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
