// Host changes as data: each step is a command paired with how to undo it.
//
// Two command sets build the steps: the macOS forms (ifconfig, route) and
// their Linux equivalents (ip). Both are pure: they take values that were
// parsed already (addresses, prefixes, interface names), so nothing the
// gateway sent can change what a command does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "utils/ipv4.h"
#include "vpnc/command.h"

namespace velmo::vpnc {

// An interface name the kernel reported, checked before it enters a command:
// 1..15 of [A-Za-z0-9_.-], not starting with '-'.
class InterfaceName {
 public:
  static std::optional<InterfaceName> Parse(std::string_view text);
  const std::string& text() const { return name_; }
  bool operator==(const InterfaceName&) const = default;

 private:
  std::string name_;
};

// The tunnel interface and its own address.
struct Tunnel {
  InterfaceName name;
  utils::IPv4 address;
};

// How to take a host change back, as a typed record (journalled as such and
// rebuilt into a command by the command set when it is undone).
struct Undo {
  enum class Kind {
    RouteViaGateway,  // prefix, gateway
    ScutilService,    // name: the service's interface
    ResolvectlLink,   // name: the link
    ResolvConf,       // path, original, written, existed
    TempFile,         // path: a temporary file beside resolv.conf, recorded before it is made
  };
  Kind kind = Kind::RouteViaGateway;
  std::string prefix;
  std::string gateway;
  std::string name;
  std::string path;
  std::string original;
  std::string written;
  bool existed = true;
  // The tunnel that made the change ("" in records of older runs).
  std::string tunnel;

  // Two records that undo the same change (file contents aside).
  bool SameChange(const Undo& o) const;
  // A short account for the log.
  std::string Describe() const;
};

struct Step {
  Command run;
  std::optional<Undo> undo;  // none: the change goes away with the interface
};

class CommandSet {
 public:
  virtual ~CommandSet() = default;
  // Gives the interface the tunnel address (point-to-point, host mask) and brings it up.
  virtual std::vector<Step> TunnelAddress(const Tunnel& t) const = 0;
  // A route into the tunnel (split include, learned include, DNS servers).
  virtual Step IncludeRoute(const utils::Prefix& p, const Tunnel& t) const = 0;
  // A route around the tunnel through the physical network's gateway.
  virtual Step ExcludeRoute(const utils::Prefix& p, utils::IPv4 gateway) const = 0;
  // The routes that make the tunnel carry default traffic when the DNS
  // service cannot (Linux); none where the DNS service does it (macOS).
  virtual std::vector<Step> FullTunnelRoutes(const Tunnel& t) const = 0;
  // Removals at disconnect.
  virtual Command ServerRouteRemoval(utils::IPv4 server, utils::IPv4 gateway) const = 0;
  virtual Command ExcludeRouteRemoval(const utils::Prefix& p, utils::IPv4 gateway) const = 0;
};

// ifconfig/route, exactly the system's templates.
class MacCommandSet final : public CommandSet {
 public:
  std::vector<Step> TunnelAddress(const Tunnel& t) const override;
  Step IncludeRoute(const utils::Prefix& p, const Tunnel& t) const override;
  Step ExcludeRoute(const utils::Prefix& p, utils::IPv4 gateway) const override;
  std::vector<Step> FullTunnelRoutes(const Tunnel& t) const override;
  Command ServerRouteRemoval(utils::IPv4 server, utils::IPv4 gateway) const override;
  Command ExcludeRouteRemoval(const utils::Prefix& p, utils::IPv4 gateway) const override;
};

// ip address/link/route: include routes "dev utunN", exclude and server
// routes "via" the local gateway, a full tunnel as 0.0.0.0/1 + 128.0.0.0/1.
class LinuxCommandSet final : public CommandSet {
 public:
  std::vector<Step> TunnelAddress(const Tunnel& t) const override;
  Step IncludeRoute(const utils::Prefix& p, const Tunnel& t) const override;
  Step ExcludeRoute(const utils::Prefix& p, utils::IPv4 gateway) const override;
  std::vector<Step> FullTunnelRoutes(const Tunnel& t) const override;
  Command ServerRouteRemoval(utils::IPv4 server, utils::IPv4 gateway) const override;
  Command ExcludeRouteRemoval(const utils::Prefix& p, utils::IPv4 gateway) const override;
};

}  // namespace velmo::vpnc
