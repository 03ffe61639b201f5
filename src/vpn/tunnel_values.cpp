/*
 * Checks and completes what the gateway granted before a session is built on it. CompleteGrant
 * adds what the connection itself tells, has CheckTunnelAddress judge the address, then fits the
 * MTU. A refused address ends it with an error and no Grant.
 */
#include "vpn/tunnel_values.h"

#include <algorithm>

#include <fmt/core.h>

#include "utils/ipv4.h"

namespace velmo::vpn {

// Zero and negative values pass through unchanged instead of being raised to the minimum.
int FitMTU(int announced) {
  if (announced <= 0) return announced;
  return std::clamp(announced, kMinTunnelMTU, kMaxTunnelMTU);
}

namespace {

bool within(utils::IPv4 a, uint32_t network, int length) {
  return utils::Prefix{a, length}.Network().address.value() == network;
}

}  // namespace

base::Status CheckTunnelAddress(std::string_view address, std::string_view localAddress,
                                std::string_view serverAddress) {
  auto a = utils::IPv4::Parse(address);
  if (!a) return base::Fail(fmt::format("invalid tunnel address {:?}", address));
  auto refuse = [&](std::string_view why) {
    return base::Fail(fmt::format("the gateway's tunnel address {} is refused: {}", a->text(), why));
  };
  if (within(*a, 0x7f000000, 8)) return refuse("it is a loopback address");
  if (within(*a, 0x00000000, 8)) return refuse("it is not a host address");
  if (within(*a, 0xe0000000, 4)) return refuse("it is a multicast address");
  if (within(*a, 0xf0000000, 4)) return refuse("it is a reserved address");
  // A local or server address that does not parse skips its comparison and refuses nothing.
  if (auto local = utils::IPv4::Parse(localAddress); local && *local == *a)
    return refuse("it is this computer's own LAN address");
  if (auto server = utils::IPv4::Parse(serverAddress); server && *server == *a)
    return refuse("it is the gateway's own address");
  return {};
}

base::Result<session::Grant> CompleteGrant(session::Grant g, const GrantContext& ctx) {
  g.ServerAddress = ctx.remoteAddress.substr(0, ctx.remoteAddress.find(':'));
  g.Hostname = ctx.hostname;
  g.TLSCipherSuite = ctx.tlsCipherSuite;
  if (auto st = CheckTunnelAddress(g.VPNAddress, g.LocalAddress, g.ServerAddress); !st) return base::Fail(st.error());
  g.MTU = FitMTU(g.MTU);
  g.SplitExclude.push_back(g.ServerAddress + "/32");
  return g;
}

}  // namespace velmo::vpn
