// Default-gateway discovery on Linux: /proc/net/route (which shows the
// routes of the caller's network namespace) and getifaddrs.
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>

#include <fstream>
#include <sstream>

#include "vpnc/gateway_discovery.h"

namespace velmo::vpnc {

std::vector<HostInterface> ListInterfaces() {
  std::vector<HostInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  auto entry = [&](const char* name) -> HostInterface& {
    for (HostInterface& h : out)
      if (h.name == name) return h;
    out.push_back(HostInterface{name, {}, {}});
    return out.back();
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    HostInterface& h = entry(a->ifa_name);
    if (a->ifa_addr->sa_family == AF_PACKET) {
      auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      bool allZero = true;
      for (int i = 0; i < ll->sll_halen && i < 8; ++i) allZero = allZero && ll->sll_addr[i] == 0;
      if (!allZero) h.mac.assign(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, 8));
    } else if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      utils::IPv4 ip(ntohl(in->sin_addr.s_addr));
      int len = 32;
      if (a->ifa_netmask != nullptr) {
        auto* m = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
        len = utils::MaskLength(utils::IPv4(ntohl(m->sin_addr.s_addr))).value_or(32);
      }
      h.ipv4.push_back(utils::Prefix{ip, len});
    }
  }
  ::freeifaddrs(list);
  return out;
}

base::Result<GatewayInfo> DiscoverGateway() {
  std::ifstream f("/proc/net/route");
  if (!f) return base::Fail("no gateway found: /proc/net/route unreadable");
  std::stringstream text;
  text << f.rdbuf();
  auto route = ParseProcNetRoute(text.str());
  if (!route) return base::Fail(route.error());
  std::string ip = AddressTowards(ListInterfaces(), route->interfaceName, route->gateway);
  if (ip.empty()) return base::Fail("no IPv4 address on " + route->interfaceName);
  return GatewayInfo{ip, route->gateway};
}

}  // namespace velmo::vpnc
