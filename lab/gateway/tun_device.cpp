#include "tun_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <vector>

#include <cerrno>
#include <cstring>

#include "tun/offload.h"

namespace velmo::lab {

namespace {

// Reads errno, so it must run before any call that could change it, such as the close in Open.
std::string sysError(const std::string& what) { return what + ": " + std::strerror(errno); }

bool setAddr(int sock, const char* ifname, unsigned long req, const std::string& addr) {
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  auto* sin = reinterpret_cast<sockaddr_in*>(&ifr.ifr_addr);
  sin->sin_family = AF_INET;
  if (::inet_pton(AF_INET, addr.c_str(), &sin->sin_addr) != 1) {
    // inet_pton returns 0 for a malformed address without setting errno, and the caller builds its
    // message from errno.
    errno = EINVAL;
    return false;
  }
  return ::ioctl(sock, req, &ifr) == 0;
}

}  // namespace

base::Result<TunDevice> TunDevice::Open(const std::string& local, const std::string& peer, int mtu, size_t queues) {
  const short flags = static_cast<short>(IFF_TUN | IFF_NO_PI | IFF_VNET_HDR | (queues > 1 ? IFF_MULTI_QUEUE : 0));
  int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError("open /dev/net/tun"));
  ifreq ifr{};
  ifr.ifr_flags = flags;
  std::strncpy(ifr.ifr_name, "vgw%d", IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    auto e = sysError("TUNSETIFF");
    ::close(fd);
    return base::Fail(e);
  }
  // Checksums and TCP segmentation left to the device (Read completes and
  // cuts them); without them every packet comes whole and checksummed.
  if (::ioctl(fd, TUNSETOFFLOAD, TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6) != 0) (void)::ioctl(fd, TUNSETOFFLOAD, 0);
  TunDevice dev(fd, ifr.ifr_name);
  for (size_t i = 1; i < queues; ++i) {
    int q = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (q < 0) return base::Fail(sysError("open /dev/net/tun"));
    ifreq qr{};
    qr.ifr_flags = flags;
    std::strncpy(qr.ifr_name, dev.name_.c_str(), IFNAMSIZ - 1);
    if (::ioctl(q, TUNSETIFF, &qr) != 0) {
      auto e = sysError("TUNSETIFF queue");
      ::close(q);
      return base::Fail(e);
    }
    dev.queues_.push_back(std::unique_ptr<TunDevice>(new TunDevice(q, dev.name_)));
  }
  if (queues > 1) dev.flows_ = std::make_unique<Flows>(queues);

  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return base::Fail(sysError("socket"));
  std::string err;
  const char* name = dev.name_.c_str();
  if (!setAddr(sock, name, SIOCSIFADDR, local)) err = sysError("SIOCSIFADDR " + local);
  if (err.empty() && !setAddr(sock, name, SIOCSIFDSTADDR, peer)) err = sysError("SIOCSIFDSTADDR " + peer);
  if (err.empty()) {
    ifreq m{};
    std::strncpy(m.ifr_name, name, IFNAMSIZ - 1);
    m.ifr_mtu = mtu;
    if (::ioctl(sock, SIOCSIFMTU, &m) != 0) err = sysError("SIOCSIFMTU");
  }
  if (err.empty()) {
    // Bulk transfers arrive in bursts faster than one TLS writer drains
    // them; a longer queue than the default 500 keeps them from being cut.
    ifreq q{};
    std::strncpy(q.ifr_name, name, IFNAMSIZ - 1);
    q.ifr_qlen = 4096;
    if (::ioctl(sock, SIOCSIFTXQLEN, &q) != 0) err = sysError("SIOCSIFTXQLEN");
  }
  if (err.empty()) {
    ifreq f{};
    std::strncpy(f.ifr_name, name, IFNAMSIZ - 1);
    if (::ioctl(sock, SIOCGIFFLAGS, &f) != 0) {
      err = sysError("SIOCGIFFLAGS");
    } else {
      f.ifr_flags |= IFF_UP | IFF_RUNNING | IFF_POINTOPOINT;
      if (::ioctl(sock, SIOCSIFFLAGS, &f) != 0) err = sysError("SIOCSIFFLAGS");
    }
  }
  ::close(sock);
  if (!err.empty()) return base::Fail(err);
  return dev;
}

long TunDevice::Read(std::span<uint8_t> p) {
  // The largest packet the kernel hands over with segmentation offload on.
  constexpr size_t kMaxGso = 65535;
  for (;;) {
    if (segNext_ < segCount_) {
      auto seg = tun::GsoSegment(gsoHdr_, {gso_.get(), gsoLen_}, segNext_++, p);
      if (!seg.empty()) return static_cast<long>(seg.size());
      continue;  // larger than p: dropped
    }
    if (!gso_) gso_.reset(new uint8_t[kMaxGso]);  // uninitialised: touched only by large reads
    // A large packet runs on into gso_ and becomes contiguous there with one
    // copy of its first part.
    const size_t cap = std::min(p.size(), kMaxGso);
    tun::VnetHeader hdr;
    iovec iov[3] = {{&hdr, sizeof hdr}, {p.data(), cap}, {gso_.get() + cap, kMaxGso - cap}};
    ssize_t n = ::readv(fd_, iov, 3);
    if (n < 0) return -1;
    if (n < static_cast<ssize_t>(sizeof hdr)) return 0;
    const size_t len = static_cast<size_t>(n) - sizeof hdr;
    if (hdr.gsoType == tun::kVnetGsoNone) {
      if (len > cap) continue;  // larger than p: dropped
      if ((hdr.flags & tun::kVnetNeedsCsum) != 0) tun::CompleteChecksum(hdr, p.first(len));
      return static_cast<long>(len);
    }
    std::memcpy(gso_.get(), p.data(), std::min(cap, len));  // only what the read put there
    gsoHdr_ = hdr;
    gsoLen_ = len;
    segNext_ = 0;
    segCount_ = tun::GsoSegments(hdr, {gso_.get(), len});  // 0 for a malformed one: dropped
  }
}

size_t TunDevice::laneOf(std::span<const uint8_t> packet) const {
  if (!flows_) return 0;
  std::lock_guard lock(flows_->mu);
  return flows_->lanes.Lane(packet);
}

bool TunDevice::Write(std::span<const uint8_t> packet) const {
  const size_t lane = laneOf(packet);
  tun::VnetHeader hdr;
  iovec iov[2] = {{&hdr, sizeof hdr}, {const_cast<uint8_t*>(packet.data()), packet.size()}};
  return ::writev(lane == 0 ? fd_ : queues_[lane - 1]->fd_, iov, 2) >= 0;
}

size_t TunDevice::WriteBatch(std::span<const std::span<uint8_t>> packets) const {
  if (!flows_) return writeQueue(fd_, packets);
  // Each flow to its queue, in order; flows apart may pass each other.
  thread_local std::vector<std::vector<std::span<uint8_t>>> byLane;
  byLane.resize(QueueCount());
  {
    std::lock_guard lock(flows_->mu);
    for (auto p : packets) byLane[flows_->lanes.Lane(p)].push_back(p);
  }
  size_t failed = 0;
  for (size_t i = 0; i < QueueCount(); ++i) {
    if (!byLane[i].empty()) failed += writeQueue(i == 0 ? fd_ : queues_[i - 1]->fd_, byLane[i]);
    byLane[i].clear();
  }
  return failed;
}

size_t TunDevice::writeQueue(int fd, std::span<const std::span<uint8_t>> packets) const {
  thread_local std::vector<tun::TunWrite> plan;  // the DTLS thread and a TLS uplink may both write
  plan.clear();
  tun::PlanTunWrites(packets, plan);
  size_t failed = 0;
  std::array<iovec, 66> iov;
  for (tun::TunWrite& w : plan) {
    iov[0] = {&w.hdr, sizeof w.hdr};
    iov[1] = {packets[w.first].data(), packets[w.first].size()};
    size_t n = 2;
    for (size_t i = 1; i < w.count; ++i) {
      std::span<uint8_t> seg = packets[w.first + i];
      iov[n++] = {seg.data() + w.headerLen, seg.size() - w.headerLen};
    }
    if (::writev(fd, iov.data(), static_cast<int>(n)) < 0) ++failed;
  }
  return failed;
}

TunDevice::~TunDevice() {
  // The move constructor leaves -1 behind, so only the last owner closes the device.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace velmo::lab
