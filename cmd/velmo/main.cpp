// Process entry: the start-up sequence.
#include <csignal>
#include <cstdio>

#include "base/setup.h"
#include "logger/logger.h"

int main() {
  velmo::base::Setup();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  return 0;
}
