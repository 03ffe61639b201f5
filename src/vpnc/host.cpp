/*
 * Holds the one HostConfig that the package's operations share, and makes or takes back single
 * host changes through it. Apply and UndoChange take the configuration as an argument instead of
 * reading the shared one, so a change and its journal record go through the same runner and
 * journal. Apply records before it runs; UndoChange turns such a record back into a command or a
 * file restore.
 */
#include "vpnc/host.h"

#include <mutex>

#include "logger/logger.h"
#include "vpnc/vpnc.h"

namespace velmo::vpnc {

namespace {
std::mutex mu;
bool chosen = false;  // guarded by mu
HostConfig current;   // guarded by mu
}  // namespace

HostConfig CurrentHost() {
  std::lock_guard lock(mu);
  if (!chosen) {
    current = PlatformHost();
    chosen = true;
  }
  // The copy is made under the lock. Its shared pointers keep the runner and journal alive for the
  // caller even if SetHost replaces them meanwhile.
  return current;
}

void SetHost(HostConfig h) {
  {
    std::lock_guard lock(mu);
    current = std::move(h);
    chosen = true;
  }
  // Called after the inner block has released mu: std::mutex is not recursive, so a CurrentHost
  // call made while holding it would deadlock.
  ForgetTunnels();
}

base::Status Apply(const HostConfig& host, const Step& step, const std::string& tunnel) {
  std::optional<Undo> undo = step.undo;
  if (undo) {
    undo->tunnel = tunnel;
    if (auto s = host.journal->Record(*undo); !s) logger::Error("journal error:", {{"error", s.error().text()}});
  }
  std::string output;
  auto s = host.runner->Run(step.run, output);
  // The tag is compared as well as the change, so an equal record of another tunnel stays.
  if (!s && undo) {
    // "File exists": the host's own route, which teardown must not delete.
    (void)host.journal->Remove([&](const Undo& r) { return r.tunnel == undo->tunnel && r.SameChange(*undo); });
  }
  return s;
}

bool UndoChange(const HostConfig& host, const Undo& u) {
  std::string output;
  base::Status s;
  switch (u.kind) {
    case Undo::Kind::RouteViaGateway: {
      auto prefix = utils::ParseSplitEntry(u.prefix);
      auto gateway = utils::IPv4::Parse(u.gateway);
      if (!prefix || !gateway) {
        logger::Warn("journal record ignored", {{"record", u.Describe()}});
        return false;
      }
      s = host.runner->Run(host.commands->ExcludeRouteRemoval(*prefix, *gateway), output);
      break;
    }
    case Undo::Kind::ScutilService: {
      auto name = InterfaceName::Parse(u.name);
      if (!name) return false;
      s = host.runner->Run(ScutilCommand(ScutilRemoveScript(*name)), output);
      break;
    }
    case Undo::Kind::ResolvectlLink: {
      auto name = InterfaceName::Parse(u.name);
      if (!name) return false;
      s = host.runner->Run(ResolvectlDns::RevertCommand(*name), output);
      break;
    }
    case Undo::Kind::ResolvConf:
      // Only the file this process manages: the journal must not be a way
      // to write anywhere else.
      if (u.path != ResolvConfPath()) {
        logger::Warn("journal record ignored", {{"record", u.Describe()}});
        return false;
      }
      RestoreResolvConf(u, host.journal.get());
      break;
    case Undo::Kind::TempFile:
      // The two file cases never assign s, which keeps its default success value and so logs no
      // failure below.
      RemoveTempFile(u);
      break;
  }
  if (!s) logger::Warn("undo failed", {{"record", u.Describe()}, {"error", s.error().text()}});
  return true;
}

}  // namespace velmo::vpnc
