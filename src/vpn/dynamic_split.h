// Dynamic split tunnelling: host routes for the addresses of the gateway's
// listed domains, learned from the DNS answers that come through the tunnel.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "session/session.h"

namespace velmo::vpn {

// The first entry that is not empty and with which name ends, byte for
// byte: case-sensitive, not bound to a label (corp.test matches xcorp.test),
// entries taken as given (" two.test" never matches a normal name).
const std::string* matchDomain(const std::string& name, const std::vector<std::string>& domains);

// Inspects one DNS answer (a whole IPv4 packet, the task's own copy). A
// name that matches an include domain and is not known yet gets its A
// records' addresses stored and routed into the tunnel; otherwise the same
// for the exclude domains, routed through the local gateway. Runs on the
// tunnel's DnsInspector; never throws.
void dynamicSplitRoutes(std::span<const uint8_t> data, session::ConnSession& cSess);
void dynamicSplitRoutes(std::vector<uint8_t> data, session::ConnSession& cSess);
// The same for a task that keeps the tunnel record alive while it runs.
void dynamicSplitRoutes(std::vector<uint8_t> data, std::shared_ptr<session::ConnSession> cSess);

// The tunnel's one inspection worker: a flood of answers costs a bounded
// queue of pool records and one thread, never a thread per answer. An answer
// that finds the queue full is written to the interface uninspected.
class DnsInspector {
 public:
  static constexpr size_t kQueued = 64;

  // Starts the worker, which ends with the tunnel; null (and logged) when no
  // thread can be had, so the packets still flow.
  static std::shared_ptr<DnsInspector> Start(std::shared_ptr<session::ConnSession> cSess);
  DnsInspector() = default;
  DnsInspector(const DnsInspector&) = delete;
  DnsInspector& operator=(const DnsInspector&) = delete;
  ~DnsInspector();

  // Queues a copy of the packet without waiting; false when full.
  bool Offer(std::span<const uint8_t> packet);
  uint64_t Dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void run(session::ConnSession& c);

  session::PayloadQueue queue_{kQueued};
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace velmo::vpn
