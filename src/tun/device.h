// The tun Device: packets the system routes into the utun interface are read
// here, packets from the gateway are written here.
//
// Who calls what:
//   - one reading task calls Read, one writing task calls Write; each may run
//     at the same time as the other and as Close;
//   - Name, MTU, Events, File and Flush may be called from any thread;
//   - whoever created the device owns it and calls Close (any thread, any
//     number of times; only the first call acts; the destructor calls it).
//
// Blocking: Read waits until a packet arrives. Write does not wait for the
// peer; it returns once the kernel took the packet. Close wakes a Read or
// Write that is waiting and makes it return an error at once, then releases
// the interface (the system removes it, with its addresses and every route
// through it). After Close every Read and Write returns an error.
//
// Framing: every packet travels with a 4-byte header in front of it, so
// callers pass an offset of at least 4 and leave the 4 bytes before the
// packet free: Read puts the header at buf[offset-4, offset) and the packet
// from buf[offset]; Write fills buf[offset-4, offset) itself. Callers always
// pass 4 (kHeaderRoom).
//
// ReadBatch is the data path's form of Read: several packets per wake-up,
// each framed as Read frames it. Read stays the one-packet form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"
#include "sync/bounded_queue.h"
#include "sync/close_signal.h"

namespace velmo::tun {

inline constexpr size_t kHeaderRoom = 4;

// A change of the interface's state; one bit each.
enum Event : int {
  EventLinkUp = 1,
  EventLinkDown = 2,
  EventMtuChanged = 4,
};

// The route listener's events, capacity 10. The listener never waits for
// room: when nobody drains the queue, newer events are dropped. Closed when
// the listener ends (at the latest at Close of the device).
class EventQueue {
 public:
  static constexpr size_t kCapacity = 10;

  // Waits for an event; nothing once the queue is closed and empty.
  std::optional<Event> Receive() { return queue_.Receive(closed_); }
  std::optional<Event> TryReceive() { return queue_.TryReceive(); }
  bool Closed() const { return closed_.Fired(); }

  // Listener side.
  bool Offer(Event e) { return queue_.TryOffer(e); }
  void Close() { closed_.TryFire(); }

 private:
  sync::BoundedQueue<Event> queue_{kCapacity};
  sync::CloseSignal closed_;
};

class Device {
 public:
  virtual ~Device() = default;

  // Releases the device; the first call's error, later calls none.
  virtual base::Status Close() = 0;
  virtual EventQueue& Events() = 0;
  // The raw descriptor of the device file; -1 after Close.
  virtual int File() const = 0;
  // Nothing to flush: writes reach the kernel at once.
  virtual base::Status Flush() = 0;
  // The interface's MTU as the kernel reports it.
  virtual base::Result<int> MTU() = 0;
  // The interface's name as the kernel reports it (utun3, ...).
  virtual base::Result<std::string> Name() = 0;
  // One packet: its length without the header.
  virtual base::Result<size_t> Read(std::span<uint8_t> buf, size_t offset) = 0;
  // Waits for one packet as Read does, then takes the packets already queued
  // behind it without waiting, up to bufs.size(): packet i goes into bufs[i]
  // at offset, its length into sizes[i] (sizes has bufs' length). Returns
  // how many, at least one. The reading task's call, like Read.
  virtual base::Result<size_t> ReadBatch(std::span<const std::span<uint8_t>> bufs, size_t offset,
                                         std::span<size_t> sizes) {
    if (bufs.empty()) return 0;
    auto n = Read(bufs[0], offset);
    if (!n) return base::Fail(n.error());
    sizes[0] = *n;
    return 1;
  }
  // The packet buf[offset, end): bytes the kernel took, header included.
  virtual base::Result<size_t> Write(std::span<uint8_t> buf, size_t offset) = 0;
  // The writing task's form of Write: the packets bufs[i][offset, end) in
  // order, each framed as Write frames it. A device that can take a run of
  // TCP segments of one flow as one packet does so (the run's first packet
  // is rewritten in place), so a download is not one write per packet.
  // Returns how many packets went to the system; a failure ends the call
  // with its error (the packets before it are written).
  virtual base::Result<size_t> WriteBatch(std::span<const std::span<uint8_t>> bufs, size_t offset) {
    for (size_t i = 0; i < bufs.size(); ++i)
      if (auto w = Write(bufs[i], offset); !w) return base::Fail(w.error());
    return bufs.size();
  }

  // A device of several queues (Linux IFF_MULTI_QUEUE): the kernel spreads
  // the packets it sends over them by flow, and the kernel takes a packet
  // written to any of them. Queue 0 is this device; Queue(i), 1 <= i <
  // QueueCount(), is read and written like it by a reading and a writing
  // task of its own, and closes when this device closes.
  virtual size_t QueueCount() const { return 1; }
  virtual std::shared_ptr<Device> Queue(size_t) { return nullptr; }
};

// Opens a new interface. name is "utun" (the system picks the first free
// utun unit) or "utun" followed by a decimal unit; anything else is refused
// with "Interface name must be utun[0-9]*" before anything is opened. mtu > 0
// is set on the interface. With the name "utun" and WG_TUN_NAME_FILE set, the
// assigned name and a line feed are written to that file (mode 0400).
// queues > 1 asks for a device of that many queues where the system has
// them; it may give fewer (one where it has none).
base::Result<std::shared_ptr<Device>> CreateTUN(const std::string& name, int mtu, size_t queues = 1);

// Builds the device over an already open device descriptor; the device owns
// it from here on, also on failure.
base::Result<std::shared_ptr<Device>> CreateTUNFromFile(int fd, int mtu);

}  // namespace velmo::tun
