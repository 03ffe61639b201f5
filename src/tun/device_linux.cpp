// The tun Device on Linux: /dev/net/tun with its packet-information header,
// the MTU through the interface ioctls and a netlink link listener.
//
//   kernel ──► /dev/net/tun fd ──► [PI][vnet][packet or 64 KB GSO] ──► Read / ReadBatch (reading task)
//                                                 └─ GsoSegment ──► MSS-sized packets
//   Write (writing task) ──► [PI][vnet: none][packet] ──► fd ──► kernel
//   WriteBatch ──PlanTunWrites──► [PI][vnet: GSO TCPV4][headers][n × payload] ──► fd ──► kernel
//   netlink RTM_NEWLINK ──► listener thread ──► EventQueue (dropped when full)
//                                          └──► ErrorQueue ──► next Read
//
// The device is opened with a virtio-net header (IFF_VNET_HDR) and allows
// checksum and TCP segmentation offload, so the local TCP hands over up to
// 64 KB per read, which the reader cuts into MSS-sized packets itself
// (tun/offload.h): one read of the device per 64 KB instead of per packet.
// Per-packet reads were 86 % of the tun reader's time at 3 Gbit/s over DTLS.
// The other way WriteBatch joins runs of TCP segments of one flow into one
// GSO write, which the kernel's forwarding and the receiving TCP take once.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/env_settings.h"
#include "logger/logger.h"
#include "sync/once_guard.h"
#include "tun/device.h"
#include "tun/link_message_linux.h"
#include "tun/link_tracker.h"
#include "tun/name_file.h"
#include "tun/offload.h"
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
  if (rc != 0)
    return base::Fail(base::Error::Wrap(fmt::format("failed to get MTU on {}: ", name), ErrnoError("", err)));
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
  if (rc != 0)
    return base::Fail(base::Error::Wrap(fmt::format("failed to set MTU on {}: ", name), ErrnoError("", err)));
  return {};
}

// Bytes in front of every packet on a device with IFF_VNET_HDR: the packet
// information, then the virtio-net header.
constexpr size_t kVnetFront = 4 + sizeof(VnetHeader);
// The largest packet the kernel hands over with segmentation offload on.
constexpr size_t kMaxGso = 65535;

class NativeTun final : public Device {
 public:
  NativeTun(int fd, bool vnet) : tunFile_(fd), vnet_(vnet) {}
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

  // The other queues of a multi-queue device: packets only, no listener.
  void addQueue(std::shared_ptr<NativeTun> q) { queues_.push_back(std::move(q)); }
  size_t QueueCount() const override { return 1 + queues_.size(); }
  std::shared_ptr<Device> Queue(size_t i) override { return i >= 1 && i <= queues_.size() ? queues_[i - 1] : nullptr; }

  base::Status Close() override {
    base::Status result;
    closeOnce_.Do([&] {
      for (auto& q : queues_) (void)q->Close();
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
  bool vnet() const { return vnet_; }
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
    if (vnet_) {
      std::span<uint8_t> one[1] = {buf};
      size_t size = 0;
      auto n = ReadBatch(one, offset, {&size, 1});
      if (!n) return base::Fail(n.error());
      return size;
    }
    return ReadPacket(errors_, buf, offset, [&](std::span<uint8_t> b) { return tunFile_.Read(b); });
  }

  base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                 std::span<size_t> sizes) override {
    if (vnet_) return readOffloaded(bufs, offset, sizes);
    return ReadPackets(errors_, bufs, offset, sizes, [&](std::span<const std::span<uint8_t>> b, std::span<size_t> n) {
      return tunFile_.ReadMany(b, n);
    });
  }

  base::Result<size_t> Write(std::span<uint8_t> buf, size_t offset) override {
    if (vnet_) {
      // No offload asked for: an empty virtio-net header between the packet
      // information and the packet.
      static const VnetHeader none;
      return WritePacket(FillLinuxPacketInfo, buf, offset, [&](std::span<const uint8_t> b) -> base::Result<size_t> {
        iovec iov[3] = {{const_cast<uint8_t*>(b.data()), 4},
                        {const_cast<VnetHeader*>(&none), sizeof none},
                        {const_cast<uint8_t*>(b.data()) + 4, b.size() - 4}};
        auto n = tunFile_.WriteV(iov);
        if (!n) return n;
        return *n < sizeof none ? 0 : *n - sizeof none;
      });
    }
    return WritePacket(FillLinuxPacketInfo, buf, offset, [&](std::span<const uint8_t> b) { return tunFile_.Write(b); });
  }

  base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    if (!vnet_ || !join_.load(std::memory_order_relaxed)) return Device::WriteBatch(bufs, offset);
    packets_.clear();
    for (auto b : bufs) {
      if (offset < 4 || offset >= b.size()) return base::Fail("invalid offset or empty packet");
      packets_.push_back(b.subspan(offset));
    }
    plan_.clear();
    PlanTunWrites(packets_, plan_);
    size_t done = 0;
    for (const TunWrite& w : plan_) {
      if (w.count == 1) {
        if (auto r = Write(bufs[w.first], offset); !r) return base::Fail(r.error());
        ++done;
        continue;
      }
      std::span<uint8_t> first = packets_[w.first];
      uint8_t* info = first.data() - 4;
      FillLinuxPacketInfo(std::span<uint8_t, 4>(info, 4), first[0]);
      iov_[0] = {info, 4};
      iov_[1] = {const_cast<VnetHeader*>(&w.hdr), sizeof w.hdr};
      iov_[2] = {first.data(), first.size()};
      size_t n = 3;
      for (size_t i = 1; i < w.count; ++i) {
        std::span<uint8_t> seg = packets_[w.first + i];
        iov_[n++] = {seg.data() + w.headerLen, seg.size() - w.headerLen};
      }
      if (auto r = tunFile_.WriteV({iov_.data(), n}); !r) {
        if (tunFile_.closing()) return base::Fail(r.error());
        // A kernel that refuses the joined form loses this run, as the
        // network could; the packets go one by one from here on.
        join_.store(false, std::memory_order_relaxed);
        logger::Errorf("tun: joined write refused ({}); writing packets one by one", r.error().text());
      }
      done += w.count;
    }
    return done;
  }

 private:
  // ReadBatch with the virtio-net header: a packet lands straight in the
  // caller's buffer; a GSO packet runs on into gso_ and is cut into
  // segments, one per buffer, over as many calls as it takes.
  base::Result<size_t> readOffloaded(std::span<const std::span<uint8_t>> bufs, size_t offset, std::span<size_t> sizes) {
    if (auto e = errors_.TryReceive()) return base::Fail(std::move(*e));
    for (auto b : bufs)
      if (offset < 4 || offset > b.size()) return base::Fail("invalid offset");
    size_t n = 0;
    while (n < bufs.size()) {
      std::span<uint8_t> out = bufs[n].subspan(offset);
      if (segNext_ < segCount_) {
        std::memcpy(out.data() - 4, front_, 4);
        auto seg = GsoSegment(gsoHdr_, {gso_.get(), gsoLen_}, segNext_++, out);
        if (!seg.empty()) sizes[n++] = seg.size();
        continue;
      }
      if (!gso_) gso_.reset(new uint8_t[kMaxGso]);  // uninitialised: touched only by large reads
      // The overflow continues the caller's buffer inside gso_, so that a
      // large packet becomes contiguous with one copy of its first part.
      const size_t cap = std::min(out.size(), kMaxGso);
      iovec iov[3] = {{front_, kVnetFront}, {out.data(), cap}, {gso_.get() + cap, kMaxGso - cap}};
      auto r = tunFile_.ReadV(iov, n == 0);
      if (!r) {
        if (n > 0) break;  // the error comes again with the next call
        return base::Fail(r.error());
      }
      if (!r->has_value()) break;  // nothing more queued
      const size_t got = **r;
      if (got < kVnetFront) {
        sizes[n++] = 0;
        continue;
      }
      const size_t len = got - kVnetFront;
      VnetHeader h;
      std::memcpy(&h, front_ + 4, sizeof h);
      if (h.gsoType == kVnetGsoNone) {
        if (len <= cap) {
          std::memcpy(out.data() - 4, front_, 4);
          if ((h.flags & kVnetNeedsCsum) != 0) CompleteChecksum(h, out.first(len));
          sizes[n++] = len;
        }
        continue;  // a packet larger than every buffer is dropped
      }
      std::memcpy(gso_.get(), out.data(), cap);
      gsoHdr_ = h;
      gsoLen_ = len;
      segNext_ = 0;
      segCount_ = GsoSegments(h, {gso_.get(), gsoLen_});  // 0 for a malformed one: dropped
    }
    return n;
  }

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
  const bool vnet_;  // IFF_VNET_HDR: every packet carries a virtio-net header
  // The writing task's: runs of segments joined into one write until the
  // kernel refuses one. VELMO_NO_TUN_JOIN is the benchmark's way to compare
  // with the joined writes off.
  std::atomic<bool> join_{!base::Env().NoTunJoin};
  std::vector<std::span<uint8_t>> packets_;
  std::vector<TunWrite> plan_;
  std::array<iovec, 3 + 64> iov_{};
  // The reading task's: the front of the last read, and the GSO packet
  // being cut into segments.
  uint8_t front_[kVnetFront] = {};
  std::unique_ptr<uint8_t[]> gso_;
  size_t gsoLen_ = 0;
  VnetHeader gsoHdr_;
  size_t segNext_ = 0;
  size_t segCount_ = 0;
  EventQueue events_;
  ErrorQueue errors_{kErrorQueueCapacity};
  std::unique_ptr<WakeableFd> routeSocket_;
  std::thread listener_;
  sync::OnceGuard closeOnce_;

  std::mutex nameMu_;
  std::string name_;                                // guarded by nameMu_
  std::vector<std::shared_ptr<NativeTun>> queues_;  // fixed before the device is handed out
};

}  // namespace

base::Result<std::shared_ptr<Device>> CreateTUNFromFile(int fd, int mtu) {
  ifreq ifr{};
  bool vnet = ::ioctl(fd, TUNGETIFF, &ifr) == 0 && (ifr.ifr_flags & IFF_VNET_HDR) != 0;
  auto dev = std::make_shared<NativeTun>(fd, vnet);
  if (auto s = dev->init(mtu); !s) {
    (void)dev->Close();
    return base::Fail(s.error());
  }
  return dev;
}

namespace {

// One queue of the interface name (a pattern such as utun%d makes a new one).
base::Result<int> openQueue(const std::string& name, short flags, std::string* assigned) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return base::Fail(ErrnoError("open /dev/net/tun: ", errno));
  ifreq ifr{};
  ifr.ifr_flags = flags;
  std::memcpy(ifr.ifr_name, name.data(), std::min(name.size(), size_t(IFNAMSIZ - 1)));
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail(ErrnoError("TUNSETIFF: ", err));
  }
  if (assigned != nullptr) *assigned = ifr.ifr_name;
  return fd;
}

}  // namespace

base::Result<std::shared_ptr<Device>> CreateTUN(const std::string& name, int mtu, size_t queues) {
  auto unit = ParseUtunName(name);
  if (!unit) return base::Fail(unit.error());
  // IFF_TUN without IFF_NO_PI: every packet carries the 4-byte packet
  // information, which keeps Read and Write at offset 4 as on macOS.
  // IFF_VNET_HDR adds the virtio-net header behind it (offload, above).
  short flags = IFF_TUN | IFF_VNET_HDR;
  std::string wanted = *unit < 0 ? "utun%d" : name;
  std::string assigned;
  base::Result<int> opened = base::Fail("no queue");
  if (queues > 1) {
    opened = openQueue(wanted, static_cast<short>(flags | IFF_MULTI_QUEUE), &assigned);
    if (opened) flags = static_cast<short>(flags | IFF_MULTI_QUEUE);
  }
  if (!opened) {
    // A system without multi-queue devices gets the single-queue one.
    opened = openQueue(wanted, flags, &assigned);
    if (!opened) return base::Fail(opened.error());
    queues = 1;
  }
  const int fd = *opened;
  // Checksums and TCP segmentation left to the device; without them the
  // header stays and every packet comes whole and checksummed.
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) (void)::ioctl(fd, TUNSETOFFLOAD, 0);
  auto dev = CreateTUNFromFile(fd, mtu);
  if (!dev) return dev;
  auto* native = static_cast<NativeTun*>(dev->get());
  // The other queues attach to the interface just made; one the system
  // refuses leaves the device with the queues it has.
  for (size_t i = 1; i < queues; ++i) {
    auto q = openQueue(assigned, flags, nullptr);
    if (!q) {
      logger::Errorf("tun: queue {} of {} refused: {}", i + 1, queues, q.error().text());
      break;
    }
    native->addQueue(std::make_shared<NativeTun>(*q, native->vnet()));
  }
  if (*unit < 0) {
    if (auto n = (*dev)->Name()) WriteTunNameFile(*n);
  }
  return dev;
}

}  // namespace velmo::tun
