// The gateway's end of one tunnel: a Linux TUN device "vgwN" without packet
// information, point-to-point from the pool's gateway address to the
// client's address, so the kernel routes the client's address into it and
// the gateway namespace forwards between it and the private network.
//
// The device carries a virtio-net header in front of every packet
// (IFF_VNET_HDR), so that a run of TCP segments from the client goes to the
// kernel as one GSO packet (tun/offload.h): each packet written to a TUN
// runs forwarding and the private host's TCP receiver inside the write,
// which took 54 % of the gateway's DTLS thread at 1 Gbit/s. The other way
// the device allows TCP segmentation offload: the kernel hands over up to
// 64 KB of a flow per read, and Read cuts it into MTU-sized packets itself,
// one per call, so a download costs one read per 64 KB instead of per packet.
//
// With queues > 1 the device is multi-queue (IFF_MULTI_QUEUE): Queue(i) is
// read by a downlink worker of its own, and the writes put each flow on a
// queue of its own (tun/flow_lanes.h), out of which the kernel then sends
// that flow's packets back.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sync/short_lock.h"
#include "tun/flow_lanes.h"
#include "tun/offload.h"

#include "base/error.h"

namespace velmo::lab {

class TunDevice {
 public:
  static base::Result<TunDevice> Open(const std::string& local, const std::string& peer, int mtu, size_t queues = 1);
  TunDevice(TunDevice&& o) noexcept
      : fd_(o.fd_),
        name_(std::move(o.name_)),
        queues_(std::move(o.queues_)),
        flows_(std::move(o.flows_)),
        gso_(std::move(o.gso_)),
        gsoLen_(o.gsoLen_),
        gsoHdr_(o.gsoHdr_),
        segNext_(o.segNext_),
        segCount_(o.segCount_) {
    o.fd_ = -1;
  }
  TunDevice(const TunDevice&) = delete;
  ~TunDevice();

  int fd() const { return fd_; }  // non-blocking; for poll
  const std::string& name() const { return name_; }
  size_t QueueCount() const { return 1 + queues_.size(); }
  // Queue i (0: this device), read like it by a thread of its own.
  TunDevice& Queue(size_t i) { return i == 0 ? *this : *queues_[i - 1]; }

  // One packet into p (the virtio-net header is dropped): its length, 0 or
  // -1 with errno as read(2) gives them. The segments of a large read come
  // first, one per call, without a system call: the caller reads until -1
  // (EAGAIN) before it polls again. The reading thread's call.
  long Read(std::span<uint8_t> p);
  // One packet; false when the kernel refused it.
  bool Write(std::span<const uint8_t> packet) const;
  // The packets in order, runs of TCP segments joined (their first packet's
  // headers are rewritten); the count of writes the kernel refused. Each
  // flow to its queue; any thread.
  size_t WriteBatch(std::span<const std::span<uint8_t>> packets) const;

 private:
  TunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  size_t writeQueue(int fd, std::span<const std::span<uint8_t>> packets) const;
  size_t laneOf(std::span<const uint8_t> packet) const;
  int fd_;
  std::string name_;
  std::vector<std::unique_ptr<TunDevice>> queues_;  // queues 1.. of a multi-queue device
  struct Flows {
    sync::ShortLock mu;
    tun::FlowLanes lanes;  // guarded by mu
    explicit Flows(size_t n) : lanes(n) {}
  };
  std::unique_ptr<Flows> flows_;  // a multi-queue device's
  // The reading thread's: the large packet being cut into segments.
  std::unique_ptr<uint8_t[]> gso_;
  size_t gsoLen_ = 0;
  tun::VnetHeader gsoHdr_;
  size_t segNext_ = 0;
  size_t segCount_ = 0;
};

}  // namespace velmo::lab
