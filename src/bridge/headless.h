// --headless: everything but the window. The core prints the page address
// and runs until SIGINT or SIGTERM, or until something asks it to stop
// (the page's "close").
#pragma once

#include <string>

namespace velmo::bridge {

// Wakes Wait() on SIGINT, SIGTERM or RequestStop(). One at a time per
// process; the previous signal handlers come back when it is destroyed.
class StopWaiter {
 public:
  StopWaiter();
  ~StopWaiter();
  StopWaiter(const StopWaiter&) = delete;
  StopWaiter& operator=(const StopWaiter&) = delete;

  // Blocks until a stop is asked for (one asked before the call counts).
  void Wait();
  // Any thread; also safe inside a signal handler.
  void RequestStop();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
};

// Prints the page address on a line of standard output, then waits.
void RunHeadless(const std::string& pageAddress, StopWaiter& waiter);

}  // namespace velmo::bridge
