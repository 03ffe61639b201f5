// A non-blocking descriptor whose waiting calls a close can cut short.
//
// Closing a descriptor does not wake a thread blocked on it, and the number
// could be reused under its feet. So every wait here polls the descriptor
// together with a wake pipe; Wake makes every current and later call return
// "use of closed file", and CloseFd waits for the calls in flight to leave
// before the descriptor is released.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>

#include <sys/uio.h>

#include "base/error.h"

namespace velmo::tun {

class WakeableFd {
 public:
  // Takes ownership of fd (made non-blocking here). ok() tells whether the
  // wake pipe could be made.
  explicit WakeableFd(int fd);
  ~WakeableFd();
  WakeableFd(const WakeableFd&) = delete;
  WakeableFd& operator=(const WakeableFd&) = delete;

  base::Status ok() const { return status_; }
  bool closing() {
    std::lock_guard lock(mu_);
    return closing_;
  }
  int fd() const { return fd_; }

  // One read() once the descriptor is readable. Any thread.
  base::Result<size_t> Read(std::span<uint8_t> buf);
  // One read() as Read does, then more into bufs[1...] while the descriptor
  // has something at once; sizes[i] gets read i's byte count. The count of
  // reads, at least one. Any thread.
  base::Result<size_t> ReadMany(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes);
  // One write() once the descriptor is writable. Any thread.
  base::Result<size_t> Write(std::span<const uint8_t> buf);
  // One readv(): waits for the descriptor when wait is set, else returns
  // nothing when no data is there. Any thread.
  base::Result<std::optional<size_t>> ReadV(std::span<const iovec> iov, bool wait);
  // One writev() once the descriptor is writable. Any thread.
  base::Result<size_t> WriteV(std::span<const iovec> iov);
  // Waits until the descriptor is readable; an error once woken. Any thread.
  base::Status WaitReadable();

  // Makes every waiting and later call return at once. Any thread.
  void Wake();
  // Wake, wait for the calls in flight, close the descriptor (once); the
  // close's error.
  base::Status CloseFd();

 private:
  class InFlight;
  bool enter();
  void leave();
  // The system call call() until it succeeds, fails, or would block: then
  // waits for events (wait) or returns nothing. The caller is in flight.
  template <class Call>
  base::Result<std::optional<size_t>> callReady(short events, bool wait, const char* what, Call call);
  // callReady, waiting, as one call in flight.
  template <class Call>
  base::Result<size_t> callOnce(short events, const char* what, Call call);
  // 1: fd ready, 0: woken, -1: poll failed (errno set).
  int waitFor(short events);

  base::Status status_;
  std::atomic<int> fd_;
  int wakeRead_ = -1;
  int wakeWrite_ = -1;

  std::mutex mu_;
  std::condition_variable idle_;
  bool closing_ = false;  // guarded by mu_, as are the fields below
  bool closed_ = false;
  int inFlight_ = 0;
};

// "prefix" + the text of errno.
base::Error ErrnoError(const char* prefix, int err);

}  // namespace velmo::tun
