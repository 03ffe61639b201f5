// The tun Device on Linux: /dev/net/tun with its packet-information header,
// the MTU through the interface ioctls and a netlink link listener.
//
//   kernel ──► /dev/net/tun fd ──► Read (reading task)
//   Write (writing task) ──► fd ──► kernel
//   netlink RTM_NEWLINK ──► listener thread ──► EventQueue (dropped when full)
//                                          └──► ErrorQueue ──► next Read
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "logger/logger.h"
#include "sync/once_guard.h"
#include "tun/device.h"
#include "tun/link_message_linux.h"
#include "tun/link_tracker.h"
#include "tun/name_file.h"
#include "tun/packet_header.h"
#include "tun/utun_name.h"
#include "tun/wakeable_fd.h"

namespace velmo::tun {

namespace {

base::Result<int> interfaceMTU(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(ErrnoError("socket: ", errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t(IFNAMSIZ - 1)));
  int rc = ::ioctl(s, SIOCGIFMTU, &ifr);
  int err = errno;
  ::close(s);
  if (rc != 0) return base::Fail(base::Error::Wrap(fmt::format("failed to get MTU on {}: ", name), ErrnoError("", err)));
  return ifr.ifr_mtu;
}

base::Status setInterfaceMTU(const std::string& name, int mtu) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(ErrnoError("socket: ", errno));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t(IFNAMSIZ - 1)));
  ifr.ifr_mtu = mtu;
  int rc = ::ioctl(s, SIOCSIFMTU, &ifr);
  int err = errno;
  ::close(s);
  if (rc != 0) return base::Fail(base::Error::Wrap(fmt::format("failed to set MTU on {}: ", name), ErrnoError("", err)));
  return {};
}

class NativeTun final : public Device {
 public:
  explicit NativeTun(int fd) : tunFile_(fd) {}
  ~NativeTun() override { (void)Close(); }

  base::Status init(int mtu) {
    if (auto s = tunFile_.ok(); !s) return s;
    auto name = Name();
    if (!name) return base::Fail(name.error());
    unsigned index = ::if_nametoindex(name->c_str());
    if (index == 0) return base::Fail(ErrnoError("route ip+net: ", errno));
    int nl = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (nl < 0) return base::Fail(ErrnoError("socket: ", errno));
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_LINK;
    if (::bind(nl, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      int err = errno;
      ::close(nl);
      return base::Fail(ErrnoError("bind: ", err));
    }
    routeSocket_ = std::make_unique<WakeableFd>(nl);
    if (auto s = routeSocket_->ok(); !s) return s;
    listener_ = std::thread([this, index] { routineRouteListener(int(index)); });
    if (mtu > 0) {
      if (auto s = setInterfaceMTU(*name, mtu); !s) return s;
    }
    return {};
  }

  base::Status Close() override {
    base::Status result;
    closeOnce_.Do([&] {
      base::Status first = tunFile_.CloseFd();
      base::Status second;
      if (routeSocket_) {
        routeSocket_->Wake();
        if (listener_.joinable()) listener_.join();
        second = routeSocket_->CloseFd();
      }
      events_.Close();
      result = !first ? first : second;
    });
    return result;
  }

  EventQueue& Events() override { return events_; }
  int File() const override { return tunFile_.fd(); }
  base::Status Flush() override { return {}; }

  base::Result<int> MTU() override {
    auto name = Name();
    if (!name) return base::Fail(name.error());
    return interfaceMTU(*name);
  }

  base::Result<std::string> Name() override {
    std::lock_guard lock(nameMu_);
    if (!name_.empty()) return name_;  // a tun interface keeps its name while the file is open
    ifreq ifr{};
    if (::ioctl(tunFile_.fd(), TUNGETIFF, &ifr) != 0) {
      return base::Fail(base::Error::Wrap("TUNGETIFF: ", ErrnoError("", errno)));
    }
    name_ = ifr.ifr_name;
    return name_;
  }

  base::Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    return ReadPacket(errors_, buf, offset, [&](std::span<uint8_t> b) { return tunFile_.Read(b); });
  }

  base::Result<size_t> Write(std::span<uint8_t> buf, size_t offset) override {
    return WritePacket(FillLinuxPacketInfo, buf, offset, [&](std::span<const uint8_t> b) { return tunFile_.Write(b); });
  }

 private:
  // Netlink link messages → events. Ends when its socket fails or at Close;
  // Close wakes it, joins it and only then releases the socket.
  void routineRouteListener(int index) {
    try {
      std::vector<uint8_t> buf(size_t(::sysconf(_SC_PAGESIZE)) * 2);
      LinkTracker tracker;
      for (;;) {
        if (auto w = routeSocket_->WaitReadable(); !w) break;  // woken by Close
        ssize_t n = ::recv(routeSocket_->fd(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
          // ENOBUFS only says that messages were lost: later ones still tell
          // the current state, so the listener goes on.
          if (errno == EINTR || errno == EAGAIN || errno == ENOBUFS) continue;
          errors_.TryOffer(ErrnoError("route socket: ", errno));
          break;
        }
        for (const LinkState& st : ParseLinkMessages(std::span<const uint8_t>(buf.data(), size_t(n)), index)) {
          int ev = tracker.Observe(st.up, st.mtu);
          for (Event e : {EventLinkUp, EventLinkDown, EventMtuChanged}) {
            if ((ev & e) != 0) events_.Offer(e);  // dropped when nobody drains the queue
          }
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
  std::unique_ptr<WakeableFd> routeSocket_;
  std::thread listener_;
  sync::OnceGuard closeOnce_;

  std::mutex nameMu_;
  std::string name_;  // guarded by nameMu_
};

}  // namespace

base::Result<std::shared_ptr<Device>> CreateTUNFromFile(int fd, int mtu) {
  auto dev = std::make_shared<NativeTun>(fd);
  if (auto s = dev->init(mtu); !s) {
    (void)dev->Close();
    return base::Fail(s.error());
  }
  return dev;
}

base::Result<std::shared_ptr<Device>> CreateTUN(const std::string& name, int mtu) {
  auto unit = ParseUtunName(name);
  if (!unit) return base::Fail(unit.error());
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open /dev/net/tun: ", errno));
  ifreq ifr{};
  // IFF_TUN without IFF_NO_PI: every packet carries the 4-byte packet
  // information, which keeps Read and Write at offset 4 as on macOS.
  ifr.ifr_flags = IFF_TUN;
  std::string wanted = *unit < 0 ? "utun%d" : name;
  std::memcpy(ifr.ifr_name, wanted.data(), std::min(wanted.size(), size_t(IFNAMSIZ - 1)));
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(ErrnoError("TUNSETIFF: ", err));
  }
  auto dev = CreateTUNFromFile(fd, mtu);
  if (dev && *unit < 0) {
    if (auto n = (*dev)->Name()) WriteTunNameFile(*n);
  }
  return dev;
}

}  // namespace velmo::tun
