/*
 * Finds the address and gateway of the default route and describes the host's interfaces.
 * DiscoverGateway gets the route from ReadDefaultRoute, which hands its text to one of the two
 * parsers here, then lets AddressTowards pick an address from ListInterfaces. SelectInterface goes
 * the other way, from an address to the name and MAC of its interface. Nothing is cached, so an
 * answer holds for the moment of the call.
 */
#include "vpnc/gateway_discovery.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace velmo::vpnc {

namespace {
constexpr unsigned kRouteUp = 0x0001;       // RTF_UP
constexpr unsigned kRouteGateway = 0x0002;  // RTF_GATEWAY

std::optional<uint32_t> hex32(std::string_view s) {
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  // The whole text must be hex digits: "0003" gives 3, while an empty field, a "0x" prefix or a
  // value beyond 32 bits gives nullopt.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::string_view trim(std::string_view s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string_view::npos) return {};
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}
}  // namespace

base::Result<DefaultRoute> ParseProcNetRoute(std::string_view text) {
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // column heads
  std::optional<DefaultRoute> best;
  long bestMetric = std::numeric_limits<long>::max();
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string iface, dest, gw, flags, refcnt, use, metric, mask;
    if (!(f >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    auto d = hex32(dest), g = hex32(gw), fl = hex32(flags), m = hex32(mask);
    if (!d || !g || !fl || !m || *d != 0 || *m != 0) continue;
    if ((*fl & kRouteUp) == 0 || (*fl & kRouteGateway) == 0) continue;
    long me = std::strtol(metric.c_str(), nullptr, 10);
    // Of equal metrics the first stays, so 600, 100, 100 picks the second route.
    if (best && me >= bestMetric) continue;
    // The kernel prints the address as a number in host order: its bytes in
    // memory are the address's bytes in network order.
    uint8_t b[4];
    // On a little-endian host 0101A8C0 lies in memory as C0 A8 01 01, which reads 192.168.1.1.
    std::memcpy(b, &*g, 4);
    best = DefaultRoute{iface, utils::DottedFromBytes(b)};
    bestMetric = me;
  }
  if (!best) return base::Fail("no gateway found");
  return *best;
}

base::Result<DefaultRoute> ParseRouteGet(std::string_view text) {
  DefaultRoute r;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    std::string_view l = trim(line);
    if (l.starts_with("gateway:")) r.gateway = std::string(trim(l.substr(8)));
    if (l.starts_with("interface:")) r.interfaceName = std::string(trim(l.substr(10)));
  }
  // Catches both a missing line and a gateway that is not an IPv4 address. The interface name is
  // not checked and may stay empty.
  if (!utils::IPv4::Parse(r.gateway)) return base::Fail("no gateway found");
  return r;
}

std::vector<HostInterface> ListInterfaces() {
  std::vector<HostInterface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  // getifaddrs gives one record per address, so records are merged by name. The reference lasts
  // until the next push_back, which may move the elements.
  auto entry = [&](const char* name) -> HostInterface& {
    for (HostInterface& h : out)
      if (h.name == name) return h;
    out.push_back(HostInterface{name, {}, {}});
    return out.back();
  };
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    if (a->ifa_addr == nullptr) continue;
    HostInterface& h = entry(a->ifa_name);
    std::vector<uint8_t> mac;
    if (ReadLinkAddress(*a->ifa_addr, mac)) {
      if (!mac.empty()) h.mac = std::move(mac);
    } else if (a->ifa_addr->sa_family == AF_INET) {
      auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      utils::IPv4 ip(ntohl(in->sin_addr.s_addr));
      // Without a usable netmask the prefix covers the address alone.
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
  auto route = ReadDefaultRoute();
  if (!route) return base::Fail(route.error());
  std::string ip = AddressTowards(ListInterfaces(), route->interfaceName, route->gateway);
  if (ip.empty()) return base::Fail("no IPv4 address on " + route->interfaceName);
  return GatewayInfo{ip, route->gateway};
}

std::string AddressTowards(const std::vector<HostInterface>& list, const std::string& interfaceName,
                           const std::string& gateway) {
  auto gw = utils::IPv4::Parse(gateway);
  for (const HostInterface& h : list) {
    if (h.name != interfaceName || h.ipv4.empty()) continue;
    for (const utils::Prefix& p : h.ipv4) {
      if (gw && utils::Prefix{*gw, p.length}.Network() == p.Network()) return p.address.text();
    }
    return h.ipv4.front().address.text();
  }
  return "";
}

base::Interface SelectInterface(const std::vector<HostInterface>& list, const std::string& ip,
                                const std::string& gateway) {
  base::Interface out;
  out.Ip4 = ip;
  out.Gateway = gateway;
  for (const HostInterface& h : list) {
    for (const utils::Prefix& p : h.ipv4) {
      if (p.address.text() == ip) {
        out.Name = h.name;
        out.Mac = FormatMac(h.mac);
        // Ends the address loop but not the interface loop, so a later holder of ip overwrites
        // this one.
        break;
      }
    }
  }
  return out;
}

std::string FormatMac(const std::vector<uint8_t>& mac) {
  std::string s;
  for (uint8_t b : mac) {
    if (!s.empty()) s += ':';
    // Two digits keep the leading zero, so 5 becomes "05".
    s += fmt::format("{:02x}", b);
  }
  return s;
}

std::string FormatInterface(const base::Interface& i) {
  return fmt::format("{{Name:{} Ip4:{} Mac:{} Gateway:{}}}", i.Name, i.Ip4, i.Mac, i.Gateway);
}

}  // namespace velmo::vpnc
