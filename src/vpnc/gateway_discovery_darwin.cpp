// Default-gateway discovery on macOS: the routing table's answer for the
// default destination (route -n get default) and getifaddrs.
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "vpnc/command.h"
#include "vpnc/gateway_discovery.h"
#include "vpnc/host.h"

namespace velmo::vpnc {

namespace {
// The link-level address record of getifaddrs (AF_LINK).
constexpr int kAfLink = 18;
struct SockaddrDl {
  uint8_t sdlLen;
  uint8_t sdlFamily;
  uint16_t sdlIndex;
  uint8_t sdlType;
  uint8_t sdlNlen;  // name bytes at the start of sdlData
  uint8_t sdlAlen;  // address bytes after the name
  uint8_t sdlSlen;
  char sdlData[12];
};
}  // namespace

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
    if (a->ifa_addr->sa_family == kAfLink) {
      SockaddrDl dl;
      std::memcpy(&dl, a->ifa_addr, sizeof dl);
      const auto* data = reinterpret_cast<const uint8_t*>(a->ifa_addr) + offsetof(SockaddrDl, sdlData);
      if (dl.sdlAlen > 0 && size_t(dl.sdlNlen) + dl.sdlAlen <= dl.sdlLen) {
        h.mac.assign(data + dl.sdlNlen, data + dl.sdlNlen + dl.sdlAlen);
      }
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
  Command c = FromTemplate("route -n get default", {});
  std::string output;
  if (auto s = CurrentHost().runner->Run(c, output); !s) return base::Fail(s.error());
  auto route = ParseRouteGet(output);
  if (!route) return base::Fail(route.error());
  std::string ip = AddressTowards(ListInterfaces(), route->interfaceName, route->gateway);
  if (ip.empty()) return base::Fail("no IPv4 address on " + route->interfaceName);
  return GatewayInfo{ip, route->gateway};
}

}  // namespace velmo::vpnc
