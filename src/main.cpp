// Start-up and shutdown of the service.
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "common/env.hpp"
#include "common/file.hpp"
#include "common/listen_fds.hpp"
#include "common/log.hpp"
#include "common/number.hpp"
#include "common/text.hpp"
#include "config/paths.hpp"
#include "database/db.hpp"
#include "database/users.hpp"
#include "helper/exec_client.hpp"
#include "helper/first_setup.hpp"
#include "helper/session.hpp"
#include "router/router.hpp"

namespace {

// Ends the process the way the service manager expects of a failed service:
// the store closed, everything written out, status 1.
[[noreturn]] void stop() {
  tarvo::database::closeDb();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

// Memory goes back to the system soon after a burst: large blocks (request
// bodies, settings files) get mappings of their own that end with them, and the
// threads share a few heaps instead of one each.
void tuneMemory() {
  ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
  ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
  ::mallopt(M_ARENA_MAX, 2);
}

// Temporary files of password changes and of the signing key's write that a
// stop cut short; nothing else removes them. Those of the settings and the
// time service's file are the executor's, which writes them.
void removeLeftovers() {
  // A directory that cannot be read holds nothing this process left there.
  (void)tarvo::removeReplaceLeftovers(tarvo::config::stateDir());
}

// From here on the host operations are the executor's. Under the service
// manager (which handed over the HTTP socket) it runs as a unit of its own
// behind its socket; started directly, this process starts it as its child.
// Its first answer comes once it has done what it does at its start (the
// leftovers of interrupted settings writes are gone). A failure here is
// logged and tried again at the first operation.
void startExecutor(bool underServiceManager) {
  tarvo::helper::exec::Client::Options options;
  if (underServiceManager) {
    options.socketPath = tarvo::config::executorSocket();
  } else {
    options.program = tarvo::helper::exec::executorProgram();
  }
  auto client = std::make_unique<tarvo::helper::exec::Client>(std::move(options));
  // Lives as long as the process: helper calls may run until the exit.
  (void)tarvo::helper::exec::useExecutor(std::move(client)).release();
  if (auto ready = tarvo::helper::exec::perform<tarvo::helper::exec::Ready>({}); !ready)
    tarvo::log::line(ready.error().message());
}

// The listeners: the sockets the service manager handed over, told apart by
// their names ("http", "https"; a single unnamed one is the plain one, as
// older socket units hand it), and the settings HTTPS_PORT (default 443, 0
// turns the encrypted listener off; with a handed-over socket only 0 counts,
// the port being the socket unit's) and HTTPS_REDIRECT ("true" in any letter
// case).
tarvo::router::Listening listening(const std::vector<tarvo::ListenFd>& handed) {
  tarvo::router::Listening l;
  for (const tarvo::ListenFd& fd : handed) {
    if (fd.name == "https" && l.httpsFd < 0)
      l.httpsFd = fd.fd;
    else if (l.httpFd < 0 && fd.name != "https")
      l.httpFd = fd.fd;
    else
      ::close(fd.fd);
  }
  if (const char* port = std::getenv("HTTPS_PORT"); port != nullptr && *port != '\0') {
    auto n = tarvo::number::parseDigits(port);
    if (n && *n <= 65535)
      l.httpsPort = static_cast<std::uint16_t>(*n);
    else
      tarvo::log::line(std::string("HTTPS_PORT: not a port: ") + port + "; 443 it is");
  }
  if (const char* redirect = std::getenv("HTTPS_REDIRECT"))
    l.redirect = tarvo::ascii::iequals(redirect, "true");
  return l;
}

}  // namespace

int main() {
  tuneMemory();
  // Taken first: nothing started later may see the service manager's variables.
  const std::vector<tarvo::ListenFd> handed = tarvo::takeNamedListenFds();
  tarvo::loadEnv();
  removeLeftovers();

  tarvo::database::InitDb();
  tarvo::helper::loadServerSecret();
  // Both secrets have been read for good: the programs the service runs (ping,
  // nmcli, the install script, ...) inherit the rest of the environment, but
  // not these. Still alone here, so changing the environment is safe.
  for (const char* secret : {"SERVER_SECRET", "ADMIN_PASSWORD"})
    ::unsetenv(secret);

  // SIGINT and SIGTERM are taken synchronously by this thread. They are blocked
  // before any other thread exists so that every thread inherits the mask and
  // only sigwait below receives them; every other signal keeps its default.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  startExecutor(!handed.empty());
  // Without an account, the one-time code to set its password from the page.
  tarvo::helper::offerSetup();

  const tarvo::router::Listening listen = listening(handed);

  // A port that cannot be bound is said, and the exit lets the service manager
  // restart the service and show the reason, instead of a unit that looks
  // active while nothing answers.
  if (auto started = tarvo::router::StartRouter(listen); !started) {
    tarvo::log::line(started.error().message());
    stop();
  }

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  // Requests in flight are not waited for: the exit ends them.
  stop();
}
