#include "vpn/dynamic_split.h"

#include "logger/logger.h"
#include "utils/dns_answer.h"
#include "vpnc/vpnc.h"

namespace velmo::vpn {

const std::string* matchDomain(const std::string& name, const std::vector<std::string>& domains) {
  for (const std::string& d : domains) {
    if (!d.empty() && name.ends_with(d)) return &d;
  }
  return nullptr;
}

namespace {

// Learns the name's addresses once; true when the name matched the list.
bool learn(const utils::DnsMessage& msg, const std::string& name, const std::vector<std::string>& domains,
           session::ResolvedMap& resolved, void (*addRoutes)(const std::vector<std::string>&)) {
  if (matchDomain(name, domains) == nullptr) return false;
  if (resolved.Contains(name) || msg.answerCount == 0) return true;
  std::vector<std::string> addresses;
  for (const utils::DnsRecord& r : msg.answers) {
    if (r.type == utils::kDnsTypeA && !r.address.empty()) addresses.push_back(r.address);
  }
  if (addresses.empty()) return true;
  resolved.Store(name, addresses);
  addRoutes(addresses);
  return true;
}

}  // namespace

void dynamicSplitRoutes(std::vector<uint8_t> data, session::ConnSession& cSess) {
  try {
    auto msg = utils::DecodeDnsPacket(data);
    if (!msg || msg->questions.empty()) return;
    const std::string& name = msg->questions.front();
    if (learn(*msg, name, cSess.DynamicSplitIncludeDomains, cSess.DynamicSplitIncludeResolved,
              vpnc::DynamicAddIncludeRoutes)) {
      return;
    }
    learn(*msg, name, cSess.DynamicSplitExcludeDomains, cSess.DynamicSplitExcludeResolved,
          vpnc::DynamicAddExcludeRoutes);
  } catch (const std::exception& e) {
    logger::Error("dynamic split error:", {{"error", e.what()}});
  }
}

void dynamicSplitRoutes(std::vector<uint8_t> data, std::shared_ptr<session::ConnSession> cSess) {
  if (cSess) dynamicSplitRoutes(std::move(data), *cSess);
}

}  // namespace velmo::vpn
