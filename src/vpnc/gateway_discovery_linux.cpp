// Default-gateway discovery on Linux: /proc/net/route (which shows the
// routes of the caller's network namespace) and the AF_PACKET records of
// getifaddrs.
#include <linux/if_packet.h>
#include <sys/socket.h>

#include <fstream>
#include <sstream>

#include "vpnc/gateway_discovery.h"

namespace velmo::vpnc {

bool ReadLinkAddress(const sockaddr& address, std::vector<uint8_t>& mac) {
  if (address.sa_family != AF_PACKET) return false;
  auto* ll = reinterpret_cast<const sockaddr_ll*>(&address);
  bool allZero = true;
  for (int i = 0; i < ll->sll_halen && i < 8; ++i) allZero = allZero && ll->sll_addr[i] == 0;
  if (!allZero) mac.assign(ll->sll_addr, ll->sll_addr + std::min<int>(ll->sll_halen, 8));
  return true;
}

base::Result<DefaultRoute> ReadDefaultRoute() {
  std::ifstream f("/proc/net/route");
  if (!f) return base::Fail("no gateway found: /proc/net/route unreadable");
  std::stringstream text;
  text << f.rdbuf();
  return ParseProcNetRoute(text.str());
}

}  // namespace velmo::vpnc
