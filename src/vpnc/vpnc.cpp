#include "vpnc/vpnc.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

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
  auto address = utils::IPv4::Parse(cSess.Granted.VPNAddress);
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

// What one tunnel changed on the host. Restored once, on a task of its own,
// whoever asks first (disconnect, the tunnel's close, reconnect, the next bring-up,
// exit); later askers wait for that restore instead of repeating it.
struct TunnelRecord {
  enum class State { Live, Restoring, Restored };
  const session::ConnSession* key = nullptr;
  std::weak_ptr<const session::ConnSession> session;
  bool tracked = false;  // held by a shared_ptr: its close and its end can be seen
  std::string tag;       // journal records of this tunnel carry it
  std::optional<Tunnel> tunnel;
  std::optional<utils::IPv4> server;
  bool hadDns = false;
  std::vector<Undo> routes;   // guarded by Registry::hostMu: routes this tunnel holds
  State state = State::Live;  // guarded by Registry::mu
  bool gone = false;          // guarded by Registry::mu: its device is closed
};

// A route this process added; several tunnels may hold it (a reconnect
// whose server route is the old tunnel's). Deleted when the last lets go.
struct OwnedRoute {
  Undo change;
  std::vector<std::string> owners;
};

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<TunnelRecord>> records;  // guarded by mu
  uint64_t serial = 0;                                 // guarded by mu
  // One route decision and its command at a time, so a restore and a
  // bring-up never both believe they own (or lack) the same route.
  std::mutex hostMu;
  std::vector<OwnedRoute> owned;  // guarded by hostMu
};

// Never freed: a restore may still run while the process exits.
Registry& reg() {
  static Registry* r = new Registry;
  return *r;
}

constexpr auto kBringUpWait = std::chrono::seconds(10);

bool closedLocked(const TunnelRecord& r) {
  if (!r.tracked) return false;
  auto s = r.session.lock();
  return !s || s->CloseChan.Fired();
}

bool settledLocked(const TunnelRecord& r) {
  return r.state == TunnelRecord::State::Restored && (r.gone || !r.tracked || r.session.expired());
}

void pruneLocked() {
  std::erase_if(reg().records, [](const auto& r) { return settledLocked(*r); });
}

std::shared_ptr<TunnelRecord> findLocked(const session::ConnSession& c) {
  for (auto it = reg().records.rbegin(); it != reg().records.rend(); ++it) {
    const TunnelRecord& r = **it;
    if (r.key != &c) continue;
    if (r.tracked && r.session.lock().get() != &c) continue;  // an ended session's address, reused
    return *it;
  }
  return nullptr;
}

std::shared_ptr<TunnelRecord> find(const session::ConnSession& c) {
  std::lock_guard lock(reg().mu);
  return findLocked(c);
}

std::shared_ptr<TunnelRecord> newRecord(const session::ConnSession& c, const std::string& name) {
  auto r = std::make_shared<TunnelRecord>();
  r->key = &c;
  r->session = c.weak_from_this();
  r->tracked = !r->session.expired();
  std::lock_guard lock(reg().mu);
  r->tag = fmt::format("{}#{}", name, ++reg().serial);
  std::erase_if(reg().records, [&](const auto& o) { return o->key == &c && !o->tracked; });
  reg().records.push_back(r);
  return r;
}

std::shared_ptr<TunnelRecord> recordFor(const session::ConnSession& c) {
  if (auto r = find(c)) return r;
  return newRecord(c, c.TunName().empty() ? "tunnel" : c.TunName());
}

void restore(TunnelRecord& rec, const HostConfig& host) {
  std::string output;
  bool hadDns = false;
  std::optional<Tunnel> tunnel;
  {
    std::lock_guard lock(reg().hostMu);
    hadDns = rec.hadDns;
    tunnel = rec.tunnel;
    auto& owned = reg().owned;
    auto release = [&](const Undo& u) {
      auto it = std::find_if(owned.begin(), owned.end(), [&](const OwnedRoute& o) { return o.change.SameChange(u); });
      if (it == owned.end()) return false;
      std::erase(it->owners, rec.tag);
      if (!it->owners.empty()) return false;  // another tunnel still needs it
      owned.erase(it);
      return true;
    };
    std::vector<Undo> toRemove;
    for (const Undo& u : rec.routes)
      if (release(u)) toRemove.push_back(u);
    rec.routes.clear();
    for (const Undo& u : toRemove) {
      auto prefix = utils::ParseSplitEntry(u.prefix);
      auto gateway = utils::IPv4::Parse(u.gateway);
      if (!prefix || !gateway) continue;
      if (rec.server && prefix->length == 32 && prefix->address == *rec.server)
        (void)host.runner->Run(host.commands->ServerRouteRemoval(*rec.server, *gateway), output);
    }
    for (const Undo& u : toRemove) {
      auto prefix = utils::ParseSplitEntry(u.prefix);
      auto gateway = utils::IPv4::Parse(u.gateway);
      if (prefix && gateway) (void)host.runner->Run(host.commands->ExcludeRouteRemoval(*prefix, *gateway), output);
    }
  }
  if (hadDns && tunnel) host.dns->Restore(tunnel->name, host);
  if (auto s = host.journal->Remove([&](const Undo& u) { return u.tunnel == rec.tag; }); !s)
    logger::Error("journal error:", {{"error", s.error().text()}});
}

// Each restore runs on a task of its own, started by whoever asked first,
// so no caller has to wait on the commands longer than it chooses. It is
// made by the asking thread and so works in that thread's network namespace.
void startRestoreLocked(const std::shared_ptr<TunnelRecord>& r) {
  if (r->state != TunnelRecord::State::Live) return;
  r->state = TunnelRecord::State::Restoring;
  std::thread([r, host = CurrentHost()] {
    try {
      restore(*r, host);
    } catch (const std::exception& e) {
      logger::Error("restore error:", {{"error", e.what()}});
    }
    std::lock_guard lock(reg().mu);
    r->state = TunnelRecord::State::Restored;
    reg().cv.notify_all();
  }).detach();
}

// Changes after the restore began would outlive it: refused.
bool live(const TunnelRecord& rec) {
  std::lock_guard lock(reg().mu);
  return rec.state == TunnelRecord::State::Live;
}

// A route through the local gateway, held by the tunnel; one this process
// holds already for another tunnel is shared, not added twice.
base::Status applyRoute(const HostConfig& host, const Step& step, TunnelRecord& rec) {
  if (!step.undo) return Apply(host, step, rec.tag);
  std::lock_guard lock(reg().hostMu);
  if (!live(rec)) return base::Fail("the tunnel is being torn down");
  Undo u = *step.undo;
  u.tunnel = rec.tag;
  auto& owned = reg().owned;
  auto it = std::find_if(owned.begin(), owned.end(), [&](const OwnedRoute& o) { return o.change.SameChange(u); });
  if (it != owned.end()) {
    if (std::find(it->owners.begin(), it->owners.end(), rec.tag) != it->owners.end()) return {};
    it->owners.push_back(rec.tag);
    if (auto s = host.journal->Record(u); !s) logger::Error("journal error:", {{"error", s.error().text()}});
    rec.routes.push_back(u);
    return {};
  }
  if (auto s = Apply(host, step, rec.tag); !s) return s;
  owned.push_back(OwnedRoute{u, {rec.tag}});
  rec.routes.push_back(u);
  return {};
}

// The live tunnel of the latest bring-up: the owner of routes learned from DNS answers.
std::shared_ptr<TunnelRecord> latestLive() {
  std::lock_guard lock(reg().mu);
  for (auto it = reg().records.rbegin(); it != reg().records.rend(); ++it)
    if ((*it)->state == TunnelRecord::State::Live && !closedLocked(**it)) return *it;
  return nullptr;
}

}  // namespace

bool SettleClosedTunnels(std::chrono::milliseconds wait, const session::ConnSession* except) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(reg().mu);
  std::vector<std::shared_ptr<TunnelRecord>> waiting;
  for (const auto& r : reg().records) {
    if (r->key == except || (r->state == TunnelRecord::State::Live && !closedLocked(*r))) continue;
    startRestoreLocked(r);
    waiting.push_back(r);
  }
  bool ok = reg().cv.wait_until(lock, deadline, [&] {
    return std::all_of(waiting.begin(), waiting.end(), [](const auto& r) { return settledLocked(*r); });
  });
  pruneLocked();
  return ok;
}

bool RestoreTunnel(const session::ConnSession& cSess, std::chrono::milliseconds wait) {
  std::unique_lock lock(reg().mu);
  auto rec = findLocked(cSess);
  if (!rec) return true;
  startRestoreLocked(rec);
  bool ok = reg().cv.wait_for(lock, wait, [&] { return rec->state == TunnelRecord::State::Restored; });
  pruneLocked();
  return ok;
}

void TunnelGone(const session::ConnSession& cSess) {
  std::lock_guard lock(reg().mu);
  if (auto rec = findLocked(cSess)) rec->gone = true;
  reg().cv.notify_all();
  pruneLocked();
}

void ForgetTunnels() {
  std::lock_guard host(reg().hostMu);  // hostMu before mu, as applyRoute takes them
  std::lock_guard lock(reg().mu);
  std::erase_if(reg().records, [](const auto& r) { return r->state != TunnelRecord::State::Restoring; });
  reg().owned.clear();
}

std::string VPNAddress() {
  std::lock_guard lock(tunnelMu);
  return recordedAddress;
}

base::Status ConfigInterface(session::ConnSession& cSess) {
  auto name = InterfaceName::Parse(cSess.TunName());
  if (!name) return base::Fail(fmt::format("invalid interface name {:?}", cSess.TunName()));
  auto address = utils::IPv4::Parse(cSess.Granted.VPNAddress);
  if (!address) return base::Fail(fmt::format("invalid tunnel address {:?}", cSess.Granted.VPNAddress));
  Tunnel t{*name, *address};
  // The previous tunnel's routes and DNS go first: its late teardown must
  // not take back what this one sets.
  if (!SettleClosedTunnels(kBringUpWait, &cSess))
    logger::Warn("an earlier tunnel's host changes are still being restored; going on");
  auto rec = newRecord(cSess, name->text());
  {
    std::lock_guard lock(reg().hostMu);
    rec->tunnel = t;
  }
  {
    std::lock_guard lock(tunnelMu);
    recordedTunnel = t;
    recordedAddress = cSess.Granted.VPNAddress;
  }
  HostConfig host = CurrentHost();
  for (const Step& step : host.commands->TunnelAddress(t)) {
    if (auto s = Apply(host, step); !s) {
      // The caller closes the device and starts no pumps: the tunnel's
      // close will not report it, and nothing was changed that outlives it.
      std::lock_guard lock(reg().mu);
      rec->gone = true;
      reg().cv.notify_all();
      return s;
    }
  }
  return {};
}

base::Status SetRoutes(session::ConnSession& cSess) {
  HostConfig host = CurrentHost();
  auto rec = recordFor(cSess);
  {
    std::lock_guard lock(reg().hostMu);  // a restore may already read them
    rec->tunnel = sessionTunnel(cSess);
    rec->server = utils::IPv4::Parse(cSess.Granted.ServerAddress);
    rec->hadDns = !cSess.Granted.DNS.empty();
  }
  for (const std::string& entry : cSess.Granted.SplitInclude) {
    auto prefix = utils::ParseSplitEntry(entry);
    if (!prefix) return base::Fail(routingError(shownPrefix(entry, false), "is not an address/netmask"));
    auto tunnel = sessionTunnel(cSess);
    if (!tunnel) return base::Fail(routingError(shownPrefix(entry, true), "no valid tunnel interface and address"));
    if (auto s = Apply(host, host.commands->IncludeRoute(*prefix, *tunnel), rec->tag); !s) {
      return base::Fail(routingError(shownPrefix(entry, true), s.error().text()));
    }
  }
  for (const std::string& entry : cSess.Granted.SplitExclude) {
    auto prefix = utils::ParseSplitEntry(entry);
    if (!prefix) return base::Fail(routingError(shownPrefix(entry, false), "is not an address/netmask"));
    auto gateway = localGateway();
    if (!gateway) return base::Fail(routingError(shownPrefix(entry, true), "no local gateway"));
    if (auto s = applyRoute(host, host.commands->ExcludeRoute(*prefix, *gateway), *rec); !s) {
      return base::Fail(routingError(shownPrefix(entry, true), s.error().text()));
    }
  }
  if (!cSess.Granted.DNS.empty()) return setDNS(cSess);
  return {};
}

base::Status setDNS(session::ConnSession& cSess) {
  DnsRequest req;
  for (const std::string& s : cSess.Granted.DNS) {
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
    auto e = base::Error(fmt::format("invalid tunnel {:?} {:?}", cSess.TunName(), cSess.Granted.VPNAddress));
    logger::Error("set DNS error:", {{"error", e.text()}});
    return base::Fail(e);
  }
  req.tunnel = *tunnel;
  req.fullTunnel = cSess.Granted.SplitInclude.empty();
  auto rec = recordFor(cSess);
  {
    std::lock_guard lock(reg().hostMu);
    rec->hadDns = true;
  }
  req.tag = rec->tag;
  if (!live(*rec)) return base::Fail("the tunnel is being torn down");
  HostConfig host = CurrentHost();
  // Answers that dynamic split tunnelling inspects must come back through the tunnel.
  if (!cSess.Granted.DynamicSplitIncludeDomains.empty()) DynamicAddIncludeRoutes(cSess, cSess.Granted.DNS);
  if (req.fullTunnel) {
    for (const Step& step : host.commands->FullTunnelRoutes(*tunnel)) {
      if (auto s = Apply(host, step, rec->tag); !s) return s;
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

void ResetRoutes(session::ConnSession& cSess) { (void)RestoreTunnel(cSess, std::chrono::hours(24)); }

namespace {

void addIncludeRoutes(const std::optional<Tunnel>& tunnel, const std::vector<std::string>& addresses) {
  if (!tunnel) return;
  HostConfig host = CurrentHost();
  for (const std::string& a : addresses) {
    auto ip = utils::IPv4::Parse(a);
    if (!ip) continue;
    (void)Apply(host, host.commands->IncludeRoute(utils::Prefix{*ip, 32}, *tunnel));
  }
}

void addExcludeRoutes(const std::shared_ptr<TunnelRecord>& rec, const std::vector<std::string>& addresses) {
  if (!rec) return;  // an answer that came after its tunnel ended
  auto gateway = localGateway();
  if (!gateway) return;
  HostConfig host = CurrentHost();
  for (const std::string& a : addresses) {
    auto ip = utils::IPv4::Parse(a);
    if (!ip) continue;
    (void)applyRoute(host, host.commands->ExcludeRoute(utils::Prefix{*ip, 32}, *gateway), *rec);
  }
}

}  // namespace

void DynamicAddIncludeRoutes(const std::vector<std::string>& addresses) {
  addIncludeRoutes(currentTunnel(), addresses);
}

void DynamicAddExcludeRoutes(const std::vector<std::string>& addresses) { addExcludeRoutes(latestLive(), addresses); }

void DynamicAddIncludeRoutes(const session::ConnSession& cSess, const std::vector<std::string>& addresses) {
  addIncludeRoutes(sessionTunnel(cSess), addresses);
}

void DynamicAddExcludeRoutes(const session::ConnSession& cSess, const std::vector<std::string>& addresses) {
  addExcludeRoutes(find(cSess), addresses);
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
  if (records->empty()) {
    // A crash between the journal's creation and its first line leaves an
    // empty file (or a torn line): nothing to undo, and nothing to keep.
    host.journal->Clear();
    return {};
  }
  logger::Info("restoring host changes left by an earlier run", {{"journal", host.journal->path()}});
  std::vector<Undo> done;
  for (auto it = records->rbegin(); it != records->rend(); ++it) {
    // Two tunnels that shared a route both list it.
    bool again = it->kind != Undo::Kind::ResolvConf &&
                 std::any_of(done.begin(), done.end(), [&](const Undo& d) { return d.SameChange(*it); });
    if (again) continue;
    if (UndoChange(host, *it)) logger::Info("restored", {{"change", it->Describe()}});
    done.push_back(*it);
  }
  host.journal->Clear();
  return {};
}

}  // namespace velmo::vpnc
