/*
 * Runs reads and writes on a non-blocking descriptor so that a close from another thread can end
 * them in an orderly way. A call registers itself through InFlight, tries the system call first
 * and polls only when that would block. Shutdown sets closing_, which turns new calls away, and
 * writes to the wake pipe, which ends the polls already running. The descriptor is closed only
 * after the in-flight count has dropped to zero, so no counted call can touch a reused number.
 */
#include "tun/wakeable_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <shared_mutex>

#include "utils/fork_lock.h"

namespace velmo::tun {

base::Error ErrnoError(const char* prefix, int err) { return base::Error(std::string(prefix) + std::strerror(err)); }

namespace {
const char* kClosed = "use of closed file";

// Reads the flags first and adds to them, since the set command replaces the whole set. Works for
// descriptor flags and status flags alike, depending on the command pair passed.
bool setFlag(int fd, int getCmd, int setCmd, int flag) {
  int flags = ::fcntl(fd, getCmd);
  return flags >= 0 && ::fcntl(fd, setCmd, flags | flag) == 0;
}
}  // namespace

WakeableFd::WakeableFd(int fd) : fd_(fd) {
  int p[2];
  {
    // pipe2 is not everywhere; close-on-exec is set under the fork lock.
    std::shared_lock lock(utils::ForkLock());
    if (::pipe(p) != 0) {
      // Both wake ends stay -1 here, which Wake and the destructor test for; fd_ is still owned
      // and closed by the destructor.
      status_ = std::unexpected(ErrnoError("pipe: ", errno));
      return;
    }
    setFlag(p[0], F_GETFD, F_SETFD, FD_CLOEXEC);
    setFlag(p[1], F_GETFD, F_SETFD, FD_CLOEXEC);
  }
  wakeRead_ = p[0];
  wakeWrite_ = p[1];
  setFlag(wakeRead_, F_GETFL, F_SETFL, O_NONBLOCK);
  // Repeated Wake calls could fill the pipe; a blocking write end would then hang the closer.
  setFlag(wakeWrite_, F_GETFL, F_SETFL, O_NONBLOCK);
  if (!setFlag(fd_, F_GETFL, F_SETFL, O_NONBLOCK)) status_ = std::unexpected(ErrnoError("set non-blocking: ", errno));
}

WakeableFd::~WakeableFd() {
  (void)CloseFd();
  // Only after CloseFd: until the count is zero, a call in flight may still be polling the read
  // end.
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
}

// The test and the count share one lock, so once closing_ is set inFlight_ can only fall. A true
// result must be paired with one leave().
bool WakeableFd::enter() {
  std::lock_guard lock(mu_);
  if (closing_) return false;
  ++inFlight_;
  return true;
}

void WakeableFd::leave() {
  std::lock_guard lock(mu_);
  // Notified while mu_ is held, so a closer cannot wake up, finish and destroy idle_ before
  // notify_all has returned.
  if (--inFlight_ == 0 && closing_) idle_.notify_all();
}

int WakeableFd::waitFor(short events) {
  pollfd fds[2] = {{fd_, events, 0}, {wakeRead_, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    // The wake pipe is looked at first, so a close wins over data that is ready at the same
    // moment.
    if (fds[1].revents != 0) return 0;
    // Errors and hang-ups count as ready too; the system call that follows reports them.
    if (fds[0].revents != 0) return 1;
  }
}

// A call counted in flight from construction to destruction; ok() is false
// when the descriptor is closing and nothing may be called.
class WakeableFd::InFlight {
 public:
  explicit InFlight(WakeableFd& f) : f_(f), ok_(f.enter()) {}
  ~InFlight() {
    // A refused enter() counted nothing, so leaving here would take the count below the real
    // number of calls.
    if (ok_) f_.leave();
  }
  bool ok() const { return ok_; }

 private:
  WakeableFd& f_;
  const bool ok_;
};

template <class Call>
base::Result<std::optional<size_t>> WakeableFd::callReady(short events, bool wait, const char* what, Call call) {
  for (;;) {
    // Tried again after each successful poll: another thread may have taken the data in between,
    // in which case the call would block once more and the loop goes back to waiting.
    ssize_t n = call();
    if (n >= 0) return std::optional<size_t>(size_t(n));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(ErrnoError(what, errno));
    // An empty optional means nothing there yet, as distinct from a transfer of 0 bytes.
    if (!wait) return std::optional<size_t>();
    int w = waitFor(events);
    if (w == 0) return base::Fail(kClosed);
    if (w < 0) return base::Fail(ErrnoError("poll: ", errno));
  }
}

template <class Call>
base::Result<size_t> WakeableFd::callOnce(short events, const char* what, Call call) {
  InFlight use(*this);
  if (!use.ok()) return base::Fail(kClosed);
  auto n = callReady(events, true, what, call);
  if (!n) return base::Fail(n.error());
  // The outer dereference opens the Result, the inner one the optional, which is filled because
  // callReady was told to wait.
  return **n;
}

base::Result<size_t> WakeableFd::Read(std::span<uint8_t> buf) {
  return callOnce(POLLIN, "read: ", [&] { return ::read(fd_, buf.data(), buf.size()); });
}

// sizes needs room for as many entries as bufs. With three buffers and two packets queued, the
// third read would block, so the result is 2 and sizes[2] is left untouched.
base::Result<size_t> WakeableFd::ReadMany(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes) {
  if (bufs.empty()) return 0;
  InFlight use(*this);
  if (!use.ok()) return base::Fail(kClosed);
  size_t got = 0;
  while (got < bufs.size()) {
    // Only the first read waits; the rest take what is there at once.
    auto n = callReady(POLLIN, got == 0, "read: ", [&] { return ::read(fd_, bufs[got].data(), bufs[got].size()); });
    if (!n) {
      if (got > 0) break;  // the error comes again with the next call
      return base::Fail(n.error());
    }
    if (!n->has_value()) break;
    sizes[got++] = **n;
  }
  return got;
}

base::Result<size_t> WakeableFd::Write(std::span<const uint8_t> buf) {
  return callOnce(POLLOUT, "write: ", [&] { return ::write(fd_, buf.data(), buf.size()); });
}

base::Result<std::optional<size_t>> WakeableFd::ReadV(std::span<const iovec> iov, bool wait) {
  InFlight use(*this);
  if (!use.ok()) return base::Fail(kClosed);
  return callReady(POLLIN, wait, "read: ", [&] { return ::readv(fd_, iov.data(), static_cast<int>(iov.size())); });
}

base::Result<size_t> WakeableFd::WriteV(std::span<const iovec> iov) {
  return callOnce(POLLOUT, "write: ", [&] { return ::writev(fd_, iov.data(), static_cast<int>(iov.size())); });
}

// Takes no data, so with several readers the descriptor may be empty again by the time the caller
// reads.
base::Status WakeableFd::WaitReadable() {
  InFlight use(*this);
  if (!use.ok()) return base::Fail(kClosed);
  int w = waitFor(POLLIN);
  if (w == 0) return base::Fail(kClosed);
  if (w < 0) return base::Fail(ErrnoError("poll: ", errno));
  return {};
}

void WakeableFd::Wake() {
  {
    std::lock_guard lock(mu_);
    // Set before the pipe is written: a call that entered earlier is woken by the byte, a later
    // one is refused by enter().
    closing_ = true;
  }
  if (wakeWrite_ >= 0) {
    uint8_t one = 1;
    // The pipe stays readable from here on; a full pipe is readable already.
    (void)!::write(wakeWrite_, &one, 1);
  }
}

base::Status WakeableFd::CloseFd() {
  Wake();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return inFlight_ == 0; });
  // A second closer also waits for the calls to leave, then returns success without closing again.
  if (closed_) return {};
  closed_ = true;
  // Taken out under the lock, so fd() gives -1 from here on; the close itself runs without holding
  // mu_.
  int fd = fd_.exchange(-1);
  lock.unlock();
  if (fd < 0) return base::Fail("invalid argument");
  if (::close(fd) != 0) return base::Fail(ErrnoError("close: ", errno));
  return {};
}

}  // namespace velmo::tun
