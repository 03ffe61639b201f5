#include "bridge/headless.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <stdexcept>

#include "utils/platform.h"

namespace velmo::bridge {

namespace {

// The write end of the live waiter's pipe, for the signal handler.
std::atomic<int> gStopFd{-1};
struct sigaction gOldInt {};
struct sigaction gOldTerm {};

void onStopSignal(int) {
  int saved = errno;
  if (int fd = gStopFd.load(); fd >= 0) {
    [[maybe_unused]] ssize_t n = ::write(fd, "x", 1);
  }
  errno = saved;
}

}  // namespace

StopWaiter::StopWaiter() {
  int fds[2];
  if (utils::platform::OpenPipe(fds) != 0) throw std::runtime_error("stop waiter: no pipe");
  readFd_ = fds[0];
  writeFd_ = fds[1];
  int expected = -1;
  if (!gStopFd.compare_exchange_strong(expected, writeFd_)) {
    ::close(readFd_);
    ::close(writeFd_);
    throw std::logic_error("stop waiter: one at a time");
  }
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &gOldInt);
  ::sigaction(SIGTERM, &sa, &gOldTerm);
}

StopWaiter::~StopWaiter() {
  ::sigaction(SIGINT, &gOldInt, nullptr);
  ::sigaction(SIGTERM, &gOldTerm, nullptr);
  gStopFd.store(-1);
  ::close(readFd_);
  ::close(writeFd_);
}

void StopWaiter::Wait() {
  for (;;) {
    pollfd p{readFd_, POLLIN, 0};
    int rc = ::poll(&p, 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    char c;
    if (rc > 0 && ::read(readFd_, &c, 1) == 1) return;
    if (rc < 0) return;  // nothing left to wait on
  }
}

void StopWaiter::RequestStop() {
  // A full pipe already holds a stop request; nothing is lost by failing.
  [[maybe_unused]] ssize_t n = ::write(writeFd_, "x", 1);
}

void RunHeadless(const std::string& pageAddress, StopWaiter& waiter) {
  std::printf("%s\n", pageAddress.c_str());
  std::fflush(stdout);
  waiter.Wait();
}

}  // namespace velmo::bridge
