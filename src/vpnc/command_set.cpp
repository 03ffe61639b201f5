/*
 * Turns tunnel addresses, prefixes and gateways into the ifconfig, route or ip commands that apply
 * them, without running anything. Steps whose effect outlives the tunnel interface carry an Undo;
 * the others carry none. The Removal methods build the opposite command from the same values, so
 * both must write a prefix the same way. The tunnel address steps have to run before the route
 * steps, which refer to the address or the interface.
 */
#include "vpnc/command_set.h"

#include <fmt/format.h>

namespace velmo::vpnc {

// A leading '-' could be taken for an option by the command that receives the name. Fifteen
// characters is what fits the kernel's 16-byte name field with its terminator. "utun3" passes;
// "-a", "a b" and the empty text give nullopt.
std::optional<InterfaceName> InterfaceName::Parse(std::string_view text) {
  if (text.empty() || text.size() > 15 || text[0] == '-') return std::nullopt;
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
    if (!ok) return std::nullopt;
  }
  InterfaceName n;
  n.name_ = std::string(text);
  return n;
}

// The tunnel field is not compared, so callers that care whose change it is test that themselves.
bool Undo::SameChange(const Undo& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::RouteViaGateway: {
      // The command sets write prefixes differently (10.1.2.3/8 on macOS,
      // 10.0.0.0/8 on Linux); the route is the same.
      auto a = utils::ParseSplitEntry(prefix), b = utils::ParseSplitEntry(o.prefix);
      // A prefix that does not parse matches nothing, not even an identical record.
      return a && b && a->Network() == b->Network() && gateway == o.gateway;
    }
    case Kind::ScutilService:
    case Kind::ResolvectlLink:
      return name == o.name;
    case Kind::ResolvConf:
    case Kind::TempFile:
      return path == o.path;
  }
  return false;
}

std::string Undo::Describe() const {
  switch (kind) {
    case Kind::RouteViaGateway:
      return fmt::format("route {} via {}", prefix, gateway);
    case Kind::ScutilService:
      return fmt::format("DNS service of {}", name);
    case Kind::ResolvectlLink:
      return fmt::format("resolved settings of {}", name);
    case Kind::ResolvConf:
      return fmt::format("{}", path);
    case Kind::TempFile:
      return fmt::format("temporary file {}", path);
  }
  return "";
}

namespace {

// Leaves tunnel empty, because the command sets are not told the tunnel's tag.
Undo routeUndo(const utils::Prefix& p, utils::IPv4 gateway) {
  Undo u;
  u.kind = Undo::Kind::RouteViaGateway;
  u.prefix = p.text();
  u.gateway = gateway.text();
  return u;
}

constexpr const char* kHostMask = "255.255.255.255";

}  // namespace

// macOS: the system's own templates, word for word.

std::vector<Step> MacCommandSet::TunnelAddress(const Tunnel& t) const {
  return {Step{FromTemplate("ifconfig %s inet %s %s netmask %s up",
                            {t.name.text(), t.address.text(), t.address.text(), kHostMask}),
               std::nullopt}};
}

Step MacCommandSet::IncludeRoute(const utils::Prefix& p, const Tunnel& t) const {
  // The tunnel's own address stands as the gateway, which is how route finds the interface; the
  // address must be set by then.
  return {FromTemplate("route add -net %s %s", {p.text(), t.address.text()}), std::nullopt};
}

Step MacCommandSet::ExcludeRoute(const utils::Prefix& p, utils::IPv4 gateway) const {
  // This route lies on the physical network and stays when the tunnel interface goes, hence the
  // undo record.
  return {FromTemplate("route add -net %s %s", {p.text(), gateway.text()}), routeUndo(p, gateway)};
}

std::vector<Step> MacCommandSet::FullTunnelRoutes(const Tunnel&) const { return {}; }

Command MacCommandSet::ServerRouteRemoval(utils::IPv4 server, utils::IPv4 gateway) const {
  return FromTemplate("route delete -host %s %s", {server.text(), gateway.text()});
}

Command MacCommandSet::ExcludeRouteRemoval(const utils::Prefix& p, utils::IPv4 gateway) const {
  return FromTemplate("route delete -net %s %s", {p.text(), gateway.text()});
}

// Linux: the same changes with ip.

std::vector<Step> LinuxCommandSet::TunnelAddress(const Tunnel& t) const {
  // Both steps come before any route, as the kernel refuses a route through a link that is down.
  return {
      Step{FromTemplate("ip address add %s dev %s", {utils::Prefix{t.address, 32}.text(), t.name.text()}),
           std::nullopt},
      Step{FromTemplate("ip link set dev %s up", {t.name.text()}), std::nullopt},
  };
}

Step LinuxCommandSet::IncludeRoute(const utils::Prefix& p, const Tunnel& t) const {
  // ip refuses a prefix with host bits set; route(8) on macOS clears them itself.
  return {FromTemplate("ip route add %s dev %s", {p.Network().text(), t.name.text()}), std::nullopt};
}

Step LinuxCommandSet::ExcludeRoute(const utils::Prefix& p, utils::IPv4 gateway) const {
  return {FromTemplate("ip route add %s via %s", {p.Network().text(), gateway.text()}),
          routeUndo(p.Network(), gateway)};
}

std::vector<Step> LinuxCommandSet::FullTunnelRoutes(const Tunnel& t) const {
  // Two halves are more specific than the default route, which stays in
  // place for the gateway's own host route and comes back by itself.
  return {IncludeRoute(utils::Prefix{utils::IPv4(0x00000000), 1}, t),
          IncludeRoute(utils::Prefix{utils::IPv4(0x80000000), 1}, t)};
}

Command LinuxCommandSet::ServerRouteRemoval(utils::IPv4 server, utils::IPv4 gateway) const {
  return FromTemplate("ip route del %s via %s", {utils::Prefix{server, 32}.text(), gateway.text()});
}

// Masks the prefix as ExcludeRoute does; with host bits left in, ip would not accept the prefix
// and the route would stay.
Command LinuxCommandSet::ExcludeRouteRemoval(const utils::Prefix& p, utils::IPv4 gateway) const {
  return FromTemplate("ip route del %s via %s", {p.Network().text(), gateway.text()});
}

}  // namespace velmo::vpnc
