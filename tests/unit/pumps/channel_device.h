// ChannelDevice: a tun Device whose "system side" is two in-memory queues.
// Packets the test injects come out of Read; packets written are kept. Close
// wakes a blocked Read; writes can be made to fail.
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <vector>

#include "sync/bounded_queue.h"
#include "sync/close_signal.h"
#include "tun/device.h"

namespace velmo::fixture {

// The test thread and the pump threads use one object at the same time: closed_ ends the waiting
// in the queue, and mu_ guards the list of written packets.
class ChannelDevice final : public tun::Device {
 public:
  using Packet = std::vector<uint8_t>;

  // The system side.
  void Inject(Packet p) { toRead_.Send(std::move(p), closed_); }
  // Returns a copy made under the lock, so the caller can compare it while a writer goes on
  // adding.
  std::vector<Packet> Written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  size_t WrittenCount() const {
    std::lock_guard lock(mu_);
    return written_.size();
  }
  void FailWrites() { failWrites_ = true; }
  bool IsClosed() const { return closed_.Fired(); }

  base::Status Close() override {
    closed_.TryFire();
    return {};
  }
  tun::EventQueue& Events() override { return events_; }
  int File() const override { return -1; }
  base::Status Flush() override { return {}; }
  base::Result<int> MTU() override { return 1333; }
  base::Result<std::string> Name() override { return std::string("utun7"); }

  // Puts the packet at offset and a four-byte family prefix just before it, so offset must be at
  // least 4 and no larger than the buffer. A packet that does not fit is cut. The count returned
  // leaves the prefix out.
  base::Result<size_t> Read(std::span<uint8_t> buf, size_t offset) override {
    auto p = toRead_.Receive(closed_);
    if (!p) return base::Fail("read /dev/net/tun: file already closed");
    const uint8_t family[4] = {0, 0, 0, 2};
    std::memcpy(buf.data() + offset - 4, family, 4);
    size_t n = std::min(p->size(), buf.size() - offset);
    std::memcpy(buf.data() + offset, p->data(), n);
    return n;
  }

  // Overwrites the four bytes before offset in the caller's buffer, then keeps a copy of what
  // follows. Unlike Read it counts the prefix: a 52-byte buffer with offset 12 stores 40 bytes and
  // returns 44.
  base::Result<size_t> Write(std::span<uint8_t> buf, size_t offset) override {
    if (closed_.Fired()) return base::Fail("write /dev/net/tun: file already closed");
    if (failWrites_) return base::Fail("write /dev/net/tun: input/output error");
    buf[offset - 4] = buf[offset - 3] = buf[offset - 2] = 0;
    buf[offset - 1] = 2;
    std::lock_guard lock(mu_);
    written_.emplace_back(buf.begin() + static_cast<std::ptrdiff_t>(offset), buf.end());
    return buf.size() - offset + 4;
  }

 private:
  sync::CloseSignal closed_;
  sync::BoundedQueue<Packet> toRead_{256};
  tun::EventQueue events_;
  // Atomic because the test sets it while a pump thread may be in Write.
  std::atomic<bool> failWrites_{false};
  mutable std::mutex mu_;
  std::vector<Packet> written_;  // guarded by mu_
};

}  // namespace velmo::fixture
