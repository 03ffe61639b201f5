// The tun Device on macOS: a utun kernel-control socket for the packets, a
// routing socket to watch the interface, interface ioctls for the MTU.
//
//   kernel ──► control socket ──► Read (reading task)
//   Write (writing task) ──► control socket ──► kernel
//   routing socket ──► listener thread ──► EventQueue (dropped when full)
//                                     └──► ErrorQueue ──► next Read
//
// Built without the system's headers: the few kernel records and request
// numbers are defined below. Compiled on Linux by the darwin check, linked
// only on macOS.
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "logger/logger.h"
#include "sync/once_guard.h"
#include "tun/device.h"
#include "tun/link_tracker.h"
#include "tun/name_file.h"
#include "tun/packet_header.h"
#include "tun/route_message.h"
#include "tun/utun_name.h"
#include "tun/wakeable_fd.h"
#include "utils/fork_lock.h"

namespace velmo::tun {

namespace {

// Kernel control (utun).
constexpr int kAfSystem = 32;
constexpr int kSockDgram = 2;
constexpr int kSysprotoControl = 2;
constexpr uint16_t kAfSysControl = 2;
constexpr const char* kUtunControlName = "com.apple.net.utun_control";
constexpr unsigned long kCtlIocGInfo = 0xC0644E03;
constexpr int kUtunOptIfname = 2;

struct CtlInfo {
  uint32_t ctlId;
  char ctlName[96];
};
// The request number itself carries the argument's size: the 0x64 in kCtlIocGInfo is 100 bytes. A
// record of another size would no longer match what the kernel copies in and out.
static_assert(sizeof(CtlInfo) == 100);

struct SockaddrCtl {
  uint8_t scLen;
  uint8_t scFamily;
  uint16_t ssSysaddr;
  uint32_t scId;
  uint32_t scUnit;
  uint32_t scReserved[5];
};
static_assert(sizeof(SockaddrCtl) == 32);

// Routing socket.
constexpr int kAfRoute = 17;
constexpr int kSockRaw = 3;
constexpr int kShutBoth = 2;

// Interface requests: a 16-byte name and a 32-bit value (32 bytes in all).
constexpr int kAfInet = 2;
constexpr unsigned long kSiocGIfMtu = 0xC0206933;
constexpr unsigned long kSiocSIfMtu = 0x80206934;
constexpr unsigned long kSiocGIfFlags = 0xC0206911;
constexpr int kIffUp = 0x1;

struct IfreqValue {
  char name[16];
  int32_t value;
  uint8_t pad[12];
};
// The three interface requests above carry 0x20, 32 bytes, as their argument size, so the padding
// must stay even though nothing reads it.
static_assert(sizeof(IfreqValue) == 32);

// Descriptor flags: close-on-exec.
constexpr int kFSetFd = 2;
constexpr int kFdCloexec = 1;

// fd is -1 on failure, with the errno of that moment in err, so that releasing the fork lock
// cannot change it; err is 0 on success.
struct SocketResult {
  int fd;
  int err;
};

// A socket marked close-on-exec under the fork lock, so a command started at
// the same moment never inherits it.
SocketResult socketCloexec(int family, int type, int protocol) {
  // Held over both calls, because between socket() and fcntl() the descriptor could still be
  // inherited. Shared, so threads opening sockets do not block each other.
  std::shared_lock lock(utils::ForkLock());
  int fd = ::socket(family, type, protocol);
  if (fd < 0) return {-1, errno};
  ::fcntl(fd, kFSetFd, kFdCloexec);
  return {fd, 0};
}

// Clears the whole record first: a short name then ends in zeros, and no value of an earlier
// request is left behind. Set value only after this call.
void fillName(IfreqValue& req, const std::string& name) {
  std::memset(&req, 0, sizeof req);
  std::memcpy(req.name, name.data(), std::min(name.size(), sizeof req.name));
}

struct InterfaceInfo {
  bool up = false;
  int mtu = 0;
};

// Looks the name up anew for the index, then asks for flags and MTU through a short-lived socket.
// On failure errno also goes to *errOut for the caller's retry; on success *errOut is left alone.
base::Result<InterfaceInfo> interfaceByIndex(unsigned index, int* errOut) {
  char name[IF_NAMESIZE + 1] = {};
  if (::if_indextoname(index, name) == nullptr) {
    *errOut = errno;
    return base::Fail(ErrnoError("route ip+net: ", errno));
  }
  SocketResult s = socketCloexec(kAfInet, kSockDgram, 0);
  if (s.fd < 0) {
    *errOut = s.err;
    return base::Fail(ErrnoError("socket: ", s.err));
  }
  IfreqValue req;
  fillName(req, name);
  InterfaceInfo info;
  int rc = ::ioctl(s.fd, kSiocGIfFlags, &req);
  // Read before rc is checked, but info is only returned when both requests succeeded.
  info.up = (req.value & kIffUp) != 0;
  if (rc == 0) {
    // The flags request overwrote the value field, so the record is built afresh for the MTU.
    fillName(req, name);
    rc = ::ioctl(s.fd, kSiocGIfMtu, &req);
    info.mtu = req.value;
  }
  // Saved at once, since close() may overwrite errno.
  int err = errno;
  ::close(s.fd);
  if (rc != 0) {
    *errOut = err;
    return base::Fail(ErrnoError("ioctl: ", err));
  }
  return info;
}

class NativeTun final : public Device {
 public:
  explicit NativeTun(int fd) : tunFile_(fd) {}
  ~NativeTun() override { (void)Close(); }

  // The order matters: Name() fills name_, which setMTU relies on, and the listener already runs
  // when the MTU is set, so it can see that change. A failure undoes nothing here; the caller runs
  // Close, which copes with each half-built state.
  base::Status init(int mtu) {
    if (auto s = tunFile_.ok(); !s) return s;
    auto name = Name();
    if (!name) return base::Fail(name.error());
    unsigned index = ::if_nametoindex(name->c_str());
    if (index == 0) return base::Fail(ErrnoError("route ip+net: ", errno));
    SocketResult rs = socketCloexec(kAfRoute, kSockRaw, 0);
    if (rs.fd < 0) return base::Fail(ErrnoError("socket: ", rs.err));
    routeSocket_ = std::make_unique<WakeableFd>(rs.fd);
    listener_ = std::thread([this, index] { routineRouteListener(index); });
    if (mtu > 0) {
      if (auto s = setMTU(mtu); !s) return s;
    }
    return {};
  }

  // Closes the tun file first, which ends a waiting Read or Write, then stops the listener. A
  // concurrent second call waits for the first to finish and then returns success.
  base::Status Close() override {
    base::Status result;
    closeOnce_.Do([&] {
      base::Status first = tunFile_.CloseFd();
      base::Status second;
      if (!routeSocket_) {
        // No route socket means no listener was started, and it is otherwise the listener that
        // closes the queue.
        events_.Close();
      } else {
        routeSocket_->Wake();
        if (routeSocket_->fd() >= 0) ::shutdown(routeSocket_->fd(), kShutBoth);
        // The socket is released only after the join; otherwise the listener could still read from
        // a descriptor number already reused elsewhere.
        if (listener_.joinable()) listener_.join();
        second = routeSocket_->CloseFd();
      }
      result = !first ? first : second;
    });
    return result;
  }

  EventQueue& Events() override { return events_; }
  int File() const override { return tunFile_.fd(); }
  base::Status Flush() override { return {}; }

  base::Result<int> MTU() override {
    std::string name = currentName();
    SocketResult s = socketCloexec(kAfInet, kSockDgram, 0);
    if (s.fd < 0) return base::Fail(ErrnoError("socket: ", s.err));
    IfreqValue req;
    fillName(req, name);
    int rc = ::ioctl(s.fd, kSiocGIfMtu, &req);
    int err = errno;
    ::close(s.fd);
    if (rc != 0)
      return base::Fail(base::Error::Wrap(fmt::format("failed to get MTU on {}: ", name), ErrnoError("", err)));
    return int(req.value);
  }

  // Asks the kernel each time and remembers the answer. After Close the lookup is skipped and err
  // stays 0, so the last known name is returned instead of an error.
  base::Result<std::string> Name() override {
    std::string ifName;
    int err = 0;
    operateOnFd([&](int fd) {
      char buf[IF_NAMESIZE + 1] = {};
      // One byte is held back, so buf keeps a final zero whatever the kernel writes.
      socklen_t len = sizeof buf - 1;
      if (::getsockopt(fd, kSysprotoControl, kUtunOptIfname, buf, &len) != 0) {
        err = errno;
        return;
      }
      ifName.assign(buf, ::strnlen(buf, len));
    });
    if (err != 0) return base::Fail(base::Error::Wrap("GetSockoptString: ", ErrnoError("", err)));
    std::lock_guard lock(nameMu_);
    if (!ifName.empty()) name_ = ifName;
    return name_;
  }

  base::Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    return ReadPacket(errors_, buf, offset, [&](std::span<uint8_t> b) { return tunFile_.Read(b); });
  }

  base::Result<size_t> Write(std::span<uint8_t> buf, size_t offset) override {
    return WritePacket(FillDarwinHeader, buf, offset, [&](std::span<const uint8_t> b) { return tunFile_.Write(b); });
  }

 private:
  std::string currentName() {
    std::lock_guard lock(nameMu_);
    return name_;
  }

  base::Status setMTU(int n) {
    std::string name = currentName();
    SocketResult s = socketCloexec(kAfInet, kSockDgram, 0);
    if (s.fd < 0) return base::Fail(ErrnoError("socket: ", s.err));
    IfreqValue req;
    fillName(req, name);
    req.value = n;
    int rc = ::ioctl(s.fd, kSiocSIfMtu, &req);
    int err = errno;
    ::close(s.fd);
    if (rc != 0)
      return base::Fail(base::Error::Wrap(fmt::format("failed to set MTU on {}: ", name), ErrnoError("", err)));
    return {};
  }

  // Runs fn on the open descriptor before returning, so fn may capture locals by reference. Once
  // the file is closed fn is not run, and the error is queued for Read rather than returned.
  template <class F>
  void operateOnFd(F&& fn) {
    int fd = tunFile_.fd();
    if (fd < 0) {
      errors_.TryOffer(base::Error("unable to find sysconn for tunfile: use of closed file"));
      return;
    }
    fn(fd);
  }

  void routineRouteListener(unsigned index) {
    try {
      std::vector<uint8_t> buf(size_t(::getpagesize()));
      LinkTracker tracker;
      for (;;) {
        auto n = routeSocket_->Read(buf);
        if (!n) {
          errors_.TryOffer(n.error());
          break;
        }
        if (!IsInterfaceMessageFor(std::span<const uint8_t>(buf.data(), *n), uint16_t(index))) continue;
        auto info =
            RetryInterfaceByIndex<InterfaceInfo>([&](int* err) { return interfaceByIndex(index, err); },
                                                 [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); });
        if (!info) {
          errors_.TryOffer(info.error());
          break;
        }
        int ev = tracker.Observe(info->up, info->mtu);
        for (Event e : {EventLinkUp, EventLinkDown, EventMtuChanged}) {
          if ((ev & e) != 0) events_.Offer(e);  // dropped when nobody drains the queue
        }
      }
    } catch (const std::exception& e) {
      logger::Error("route listener error:", {{"error", e.what()}});
    }
    events_.Close();
  }

  WakeableFd tunFile_;
  EventQueue events_;
  ErrorQueue errors_{kErrorQueueCapacity};
  // Null until init has opened the socket; Close takes that to mean that there is no listener.
  std::unique_ptr<WakeableFd> routeSocket_;
  std::thread listener_;
  sync::OnceGuard closeOnce_;

  std::mutex nameMu_;
  std::string name_;  // guarded by nameMu_
};

}  // namespace

// The device takes fd before anything can fail, so callers must not close it themselves, even
// after an error.
base::Result<std::shared_ptr<Device>> CreateTUNFromFile(int fd, int mtu) {
  auto dev = std::make_shared<NativeTun>(fd);
  if (auto s = dev->init(mtu); !s) {
    (void)dev->Close();
    return base::Fail(s.error());
  }
  return dev;
}

// utun has one queue: queues is not used.
base::Result<std::shared_ptr<Device>> CreateTUN(const std::string& name, int mtu, size_t) {
  auto unit = ParseUtunName(name);
  if (!unit) return base::Fail(unit.error());
  SocketResult s = socketCloexec(kAfSystem, kSockDgram, kSysprotoControl);
  if (s.fd < 0) return base::Fail(ErrnoError("socket: ", s.err));
  CtlInfo info{};
  std::memcpy(info.ctlName, kUtunControlName, std::strlen(kUtunControlName));
  if (::ioctl(s.fd, kCtlIocGInfo, &info) != 0) {
    int err = errno;
    ::close(s.fd);
    return base::Fail(base::Error::Wrap("IoctlGetCtlInfo: ", ErrnoError("", err)));
  }
  SockaddrCtl sc{};
  sc.scLen = sizeof sc;
  sc.scFamily = kAfSystem;
  sc.ssSysaddr = kAfSysControl;
  sc.scId = info.ctlId;
  sc.scUnit = uint32_t(*unit + 1);  // unit 0 lets the kernel pick; utunN is unit N+1
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&sc), sizeof sc) != 0) {
    int err = errno;
    ::close(s.fd);
    return base::Fail(ErrnoError("connect: ", err));
  }
  // Non-blocking mode is set by the device's file (WakeableFd), whose waits
  // Close can cut short.
  auto dev = CreateTUNFromFile(s.fd, mtu);
  if (dev && *unit < 0) {
    if (auto n = (*dev)->Name()) WriteTunNameFile(*n);
  }
  return dev;
}

}  // namespace velmo::tun
