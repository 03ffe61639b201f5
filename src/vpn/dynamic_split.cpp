/*
 * Inspects DNS answers and adds split-tunnel routes for the IPv4 addresses of names that match the
 * session's dynamic include or exclude domains. Offer copies a packet into a pooled buffer and
 * queues it without waiting; a task started by Start decodes it and passes its first question name
 * to the matching code. The session's resolved maps remember names already handled, so repeated
 * answers add no routes.
 */
#include "vpn/dynamic_split.h"

#include <algorithm>
#include <cstring>

#include "logger/logger.h"
#include "session/task.h"
#include "utils/dns_answer.h"
#include "vpn/buffer.h"
#include "vpnc/vpnc.h"

namespace velmo::vpn {

const std::string* matchDomain(const std::string& name, const std::vector<std::string>& domains) {
  for (const std::string& d : domains) {
    // An empty entry is skipped because every name ends with the empty string.
    if (!d.empty() && name.ends_with(d)) return &d;
  }
  return nullptr;
}

namespace {

// Learns the name's addresses once; true when the name matched the list.
using AddRoutes = void (*)(const session::ConnSession&, const std::vector<std::string>&);

bool learn(const utils::DnsMessage& msg, const std::string& name, const std::vector<std::string>& domains,
           session::ResolvedMap& resolved, const session::ConnSession& cSess, AddRoutes addRoutes) {
  if (matchDomain(name, domains) == nullptr) return false;
  // A matched name yields true even when nothing is added, which keeps the caller from trying the
  // exclude list.
  if (resolved.Contains(name) || msg.answerCount == 0) return true;
  std::vector<std::string> addresses;
  for (const utils::DnsRecord& r : msg.answers) {
    if (r.type == utils::kDnsTypeA && !r.address.empty()) addresses.push_back(r.address);
  }
  // Nothing is stored without an A record, so a later answer for the name can still supply
  // addresses.
  if (addresses.empty()) return true;
  resolved.Store(name, addresses);
  addRoutes(cSess, addresses);
  return true;
}

}  // namespace

void dynamicSplitRoutes(std::vector<uint8_t> data, session::ConnSession& cSess) {
  dynamicSplitRoutes(std::span<const uint8_t>(data), cSess);
}

void dynamicSplitRoutes(std::span<const uint8_t> data, session::ConnSession& cSess) {
  try {
    auto msg = utils::DecodeDnsPacket(data);
    if (!msg || msg->questions.empty()) return;
    const std::string& name = msg->questions.front();
    // Include is tried first: a name matching both lists gets include routes only.
    if (learn(*msg, name, cSess.Granted.DynamicSplitIncludeDomains, cSess.DynamicSplitIncludeResolved, cSess,
              vpnc::DynamicAddIncludeRoutes)) {
      return;
    }
    learn(*msg, name, cSess.Granted.DynamicSplitExcludeDomains, cSess.DynamicSplitExcludeResolved, cSess,
          vpnc::DynamicAddExcludeRoutes);
  } catch (const std::exception& e) {
    // Catching here lets run go on to return the packet's buffer and take the next one.
    logger::Error("dynamic split error:", {{"error", e.what()}});
  }
}

void dynamicSplitRoutes(std::vector<uint8_t> data, std::shared_ptr<session::ConnSession> cSess) {
  if (cSess) dynamicSplitRoutes(std::move(data), *cSess);
}

std::shared_ptr<DnsInspector> DnsInspector::Start(std::shared_ptr<session::ConnSession> cSess) {
  auto in = std::make_shared<DnsInspector>();
  try {
    // The captures keep the inspector and the session alive until run returns.
    session::StartTask("dynamic split routes", [in, cSess] { in->run(*cSess); });
  } catch (const std::exception& e) {
    logger::Error("dynamic split error:", {{"error", e.what()}});
    return nullptr;
  }
  return in;
}

DnsInspector::~DnsInspector() {
  while (auto p = queue_.TryReceive()) putPayloadBuffer(*p);
}

bool DnsInspector::Offer(std::span<const uint8_t> packet) {
  proto::Payload* p = getPayloadBuffer();
  const size_t n = std::min<size_t>(packet.size(), p->capacity());
  std::memcpy(p->data(), packet.data(), n);
  p->len = static_cast<uint32_t>(n);
  // On success the queue owns the buffer; otherwise it goes back to the pool here.
  if (queue_.TryOffer(p)) return true;
  putPayloadBuffer(p);
  // Only the first drop is logged; run reports the total when it ends.
  if (dropped_.fetch_add(1, std::memory_order_relaxed) == 0)
    logger::Info("dynamic split: DNS answers arrive faster than they are inspected; the excess is not inspected");
  return false;
}

void DnsInspector::run(session::ConnSession& c) {
  while (auto p = queue_.Receive(c.CloseChan)) {
    // Answers still queued when the tunnel closed add no routes after its teardown.
    if (!c.CloseChan.Fired()) dynamicSplitRoutes(std::span<const uint8_t>((*p)->bytes()), c);
    putPayloadBuffer(*p);
  }
  if (uint64_t n = Dropped()) logger::Infof("dynamic split: {} DNS answers not inspected", n);
}

}  // namespace velmo::vpn
