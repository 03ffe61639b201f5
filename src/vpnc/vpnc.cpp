#include "vpnc/vpnc.h"

#include <algorithm>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "logger/logger.h"
#include "utils/ip_mask.h"
#include "utils/ipv4.h"
#include "vpnc/gateway_discovery.h"
#include "vpnc/host.h"

namespace velmo::vpnc {

namespace {

std::mutex tunnelMu;
std::optional<Tunnel> recordedTunnel;  // guarded by tunnelMu
std::string recordedAddress;           // guarded by tunnelMu: VPNAddress as given

std::optional<Tunnel> currentTunnel() {
  std::lock_guard lock(tunnelMu);
  return recordedTunnel;
}

std::optional<Tunnel> sessionTunnel(const session::ConnSession& cSess) {
  auto name = InterfaceName::Parse(cSess.TunName());
  auto address = utils::IPv4::Parse(cSess.VPNAddress);
  if (!name || !address) return std::nullopt;
  return Tunnel{*name, *address};
}

std::optional<utils::IPv4> localGateway() { return utils::IPv4::Parse(LocalInterface().Gateway); }

std::string routingError(const std::string& prefixForm, const std::string& cause) {
  return fmt::format("routing error: {} {}", prefixForm, cause);
}

// The prefix form of a split entry for messages: as IpMaskToCIDR writes it,
// quoted when it is not a clean prefix so that no odd byte reaches a log.
std::string shownPrefix(const std::string& entry, bool valid) {
  std::string form = utils::IpMaskToCIDR(entry);
  return valid ? form : fmt::format("{:?}", form);
}

Undo routeUndo(const utils::Prefix& p, utils::IPv4 gateway) {
  Undo u;
  u.kind = Undo::Kind::RouteViaGateway;
  u.prefix = p.text();
  u.gateway = gateway.text();
  return u;
}

}  // namespace

std::string VPNAddress() {
  std::lock_guard lock(tunnelMu);
  return recordedAddress;
}

base::Status ConfigInterface(session::ConnSession& cSess) {
  auto name = InterfaceName::Parse(cSess.TunName());
  if (!name) return base::Fail(fmt::format("invalid interface name {:?}", cSess.TunName()));
  auto address = utils::IPv4::Parse(cSess.VPNAddress);
  if (!address) return base::Fail(fmt::format("invalid tunnel address {:?}", cSess.VPNAddress));
  Tunnel t{*name, *address};
  {
    std::lock_guard lock(tunnelMu);
    recordedTunnel = t;
    recordedAddress = cSess.VPNAddress;
  }
  HostConfig host = CurrentHost();
  for (const Step& step : host.commands->TunnelAddress(t)) {
    if (auto s = Apply(host, step); !s) return s;
  }
  return {};
}

base::Status SetRoutes(session::ConnSession& cSess) {
  HostConfig host = CurrentHost();
  for (const std::string& entry : cSess.SplitInclude) {
    auto prefix = utils::ParseSplitEntry(entry);
    if (!prefix) return base::Fail(routingError(shownPrefix(entry, false), "is not an address/netmask"));
    auto tunnel = sessionTunnel(cSess);
    if (!tunnel) return base::Fail(routingError(shownPrefix(entry, true), "no valid tunnel interface and address"));
    if (auto s = Apply(host, host.commands->IncludeRoute(*prefix, *tunnel)); !s) {
      return base::Fail(routingError(shownPrefix(entry, true), s.error().text()));
    }
  }
  for (const std::string& entry : cSess.SplitExclude) {
    auto prefix = utils::ParseSplitEntry(entry);
    if (!prefix) return base::Fail(routingError(shownPrefix(entry, false), "is not an address/netmask"));
    auto gateway = localGateway();
    if (!gateway) return base::Fail(routingError(shownPrefix(entry, true), "no local gateway"));
    if (auto s = Apply(host, host.commands->ExcludeRoute(*prefix, *gateway)); !s) {
      return base::Fail(routingError(shownPrefix(entry, true), s.error().text()));
    }
  }
  if (!cSess.DNS.empty()) return setDNS(cSess);
  return {};
}

base::Status setDNS(session::ConnSession& cSess) {
  DnsRequest req;
  for (const std::string& s : cSess.DNS) {
    auto ip = utils::IPv4::Parse(s);
    if (!ip) {
      auto e = base::Error(fmt::format("invalid DNS server address {:?}", s));
      logger::Error("set DNS error:", {{"error", e.text()}});
      return base::Fail(e);
    }
    req.servers.push_back(*ip);
  }
  auto tunnel = sessionTunnel(cSess);
  if (!tunnel) {
    auto e = base::Error(fmt::format("invalid tunnel {:?} {:?}", cSess.TunName(), cSess.VPNAddress));
    logger::Error("set DNS error:", {{"error", e.text()}});
    return base::Fail(e);
  }
  req.tunnel = *tunnel;
  req.fullTunnel = cSess.SplitInclude.empty();
  HostConfig host = CurrentHost();
  // Answers that dynamic split tunnelling inspects must come back through the tunnel.
  if (!cSess.DynamicSplitIncludeDomains.empty()) DynamicAddIncludeRoutes(cSess.DNS);
  if (req.fullTunnel) {
    for (const Step& step : host.commands->FullTunnelRoutes(*tunnel)) {
      if (auto s = Apply(host, step); !s) return s;
    }
  }
  return host.dns->Set(req, host);
}

void restoreDNS(session::ConnSession& cSess) {
  auto name = InterfaceName::Parse(cSess.TunName());
  if (!name) {
    logger::Error("restore DNS error:", {{"error", fmt::format("invalid interface name {:?}", cSess.TunName())}});
    return;
  }
  HostConfig host = CurrentHost();
  host.dns->Restore(*name, host);
}

void ResetRoutes(session::ConnSession& cSess) {
  HostConfig host = CurrentHost();
  std::vector<Undo> done;
  std::string output;
  auto gateway = localGateway();
  auto server = utils::IPv4::Parse(cSess.ServerAddress);
  if (server && gateway) {
    (void)host.runner->Run(host.commands->ServerRouteRemoval(*server, *gateway), output);
    done.push_back(routeUndo(utils::Prefix{*server, 32}, *gateway));
  }
  for (const std::string& entry : cSess.SplitExclude) {
    auto prefix = utils::ParseSplitEntry(entry);
    if (!prefix || !gateway) continue;
    (void)host.runner->Run(host.commands->ExcludeRouteRemoval(*prefix, *gateway), output);
    done.push_back(routeUndo(*prefix, *gateway));
  }
  if (!cSess.DynamicSplitExcludeDomains.empty() && gateway) {
    for (const auto& [name, addresses] : cSess.DynamicSplitExcludeResolved.Snapshot()) {
      for (const std::string& a : addresses) {
        auto ip = utils::IPv4::Parse(a);
        if (!ip) continue;
        utils::Prefix p{*ip, 32};
        (void)host.runner->Run(host.commands->ExcludeRouteRemoval(p, *gateway), output);
        done.push_back(routeUndo(p, *gateway));
      }
    }
  }
  if (!cSess.DNS.empty()) {
    if (auto name = InterfaceName::Parse(cSess.TunName())) {
      if (auto u = host.dns->Restore(*name, host)) done.push_back(*u);
    }
  }
  // What the journal holds beyond that (routes through a gateway that has
  // changed since, changes of an earlier run) is taken back as well.
  if (auto records = host.journal->Load()) {
    for (auto it = records->rbegin(); it != records->rend(); ++it) {
      bool covered = std::any_of(done.begin(), done.end(), [&](const Undo& d) { return d.SameChange(*it); });
      if (!covered) UndoChange(host, *it);
    }
  }
  host.journal->Clear();
}

void DynamicAddIncludeRoutes(const std::vector<std::string>& addresses) {
  auto tunnel = currentTunnel();
  if (!tunnel) return;
  HostConfig host = CurrentHost();
  for (const std::string& a : addresses) {
    auto ip = utils::IPv4::Parse(a);
    if (!ip) continue;
    (void)Apply(host, host.commands->IncludeRoute(utils::Prefix{*ip, 32}, *tunnel));
  }
}

void DynamicAddExcludeRoutes(const std::vector<std::string>& addresses) {
  auto gateway = localGateway();
  if (!gateway) return;
  HostConfig host = CurrentHost();
  for (const std::string& a : addresses) {
    auto ip = utils::IPv4::Parse(a);
    if (!ip) continue;
    (void)Apply(host, host.commands->ExcludeRoute(utils::Prefix{*ip, 32}, *gateway));
  }
}

base::Status GetLocalInterface() {
  auto info = DiscoverGateway();
  if (!info) return base::Fail(info.error());
  base::Interface i = SelectInterface(ListInterfaces(), info->interfaceIp4, info->gateway);
  SetLocalInterface(i);
  logger::Infof("GetLocalInterface:{}", FormatInterface(i));
  return {};
}

base::Status RestoreFromJournal() {
  HostConfig host = CurrentHost();
  auto records = host.journal->Load();
  if (!records) {
    logger::Warn("journal not restored", {{"error", records.error().text()}});
    return base::Fail(records.error());
  }
  if (records->empty()) return {};
  logger::Info("restoring host changes left by an earlier run", {{"journal", host.journal->path()}});
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    if (UndoChange(host, *it)) logger::Info("restored", {{"change", it->Describe()}});
  }
  host.journal->Clear();
  return {};
}

}  // namespace velmo::vpnc
