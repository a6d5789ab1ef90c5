// Start-up and shutdown of the service.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "common/env.hpp"
#include "common/log.hpp"
#include "database/db.hpp"
#include "database/users.hpp"
#include "helper/session.hpp"
#include "router/router.hpp"

namespace {

// Ends the process the way the service manager expects of a failed service:
// the store closed, everything written out, status 1.
[[noreturn]] void stop() {
  tarvo::database::CloseDb();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

}  // namespace

int main() {
  tarvo::loadEnv();

  tarvo::database::InitDb();
  tarvo::helper::LoadServerSecret();

  // SIGINT and SIGTERM are taken synchronously by this thread. They are blocked
  // before any other thread exists so that every thread inherits the mask and
  // only sigwait below receives them; every other signal keeps its default.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  // A port that cannot be bound is said, and the exit lets the service manager
  // restart the service and show the reason, instead of a unit that looks
  // active while nothing answers.
  if (auto started = tarvo::router::StartRouter(); !started) {
    tarvo::log::line(started.error().message());
    stop();
  }

  int sig = 0;
  while (sigwait(&stopSignals, &sig) != 0) {
  }

  // Requests in flight are not waited for: the exit ends them.
  stop();
}
