// Start-up and shutdown of the service.
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <thread>

#include "common/env.hpp"
#include "database/db.hpp"
#include "helper/session.hpp"
#include "router/router.hpp"

int main() {
  tarvo::loadEnv();

  tarvo::database::InitDb();
  tarvo::helper::LoadServerSecret();

  // SIGINT and SIGTERM are taken synchronously by this thread. They are blocked
  // before any other thread exists so that every thread inherits the mask and
  // only sigwait below receives them; every other signal keeps its default.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::thread(tarvo::router::StartRouter).detach();

  int sig = 0;
  while (sigwait(&stop, &sig) != 0) {
  }

  // Requests in flight are not waited for: the exit ends them.
  tarvo::database::CloseDb();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}
