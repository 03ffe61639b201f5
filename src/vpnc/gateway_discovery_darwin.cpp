// Default-gateway discovery on macOS: the routing table's answer for the
// default destination (route -n get default) and the AF_LINK records of
// getifaddrs.
#include <sys/socket.h>

#include <cstddef>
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

bool ReadLinkAddress(const sockaddr& address, std::vector<uint8_t>& mac) {
  if (address.sa_family != kAfLink) return false;
  SockaddrDl dl;
  std::memcpy(&dl, &address, sizeof dl);
  const auto* data = reinterpret_cast<const uint8_t*>(&address) + offsetof(SockaddrDl, sdlData);
  if (dl.sdlAlen > 0 && size_t(dl.sdlNlen) + dl.sdlAlen <= dl.sdlLen) {
    mac.assign(data + dl.sdlNlen, data + dl.sdlNlen + dl.sdlAlen);
  }
  return true;
}

base::Result<DefaultRoute> ReadDefaultRoute() {
  Command c = FromTemplate("route -n get default", {});
  std::string output;
  if (auto s = CurrentHost().runner->Run(c, output); !s) return base::Fail(s.error());
  return ParseRouteGet(output);
}

}  // namespace velmo::vpnc
