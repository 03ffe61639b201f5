// Host network configuration around a tunnel: the interface address, the
// split and server routes, DNS, routes learned from DNS answers, the local
// interface lookup and the crash restore.
//
// Order at connect: ConfigInterface (right after the device exists), then
// SetRoutes. At disconnect: ResetRoutes, then the device closes and takes
// every route through the tunnel with it. Every value from the gateway is
// parsed as what it claims to be (address, netmask or prefix length) before
// it can reach a command, a script or a file; anything else is refused.
//
// Each tunnel keeps its own record of what it changed (routes through the
// local gateway, DNS, its journal records, tagged with the tunnel), and that
// record is restored exactly once, on a task of its own, by whoever asks first. A
// route several tunnels hold (the server route across a reconnect) goes when
// the last lets go. Any function may be called from any thread.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/error.h"
#include "session/session.h"
#include "vpnc/local_interface.h"

namespace velmo::vpnc {

// Gives the interface TunName the address VPNAddress (local and peer, host
// mask) and brings it up; records VPNAddress for the learned include routes.
base::Status ConfigInterface(session::ConnSession& cSess);

// Split-include routes into the tunnel, split-exclude routes (ending with the
// server's own /32) through the local gateway, then DNS when the gateway sent
// servers. A failing route returns "routing error: <prefix> <cause>" and
// nothing further is done.
base::Status SetRoutes(session::ConnSession& cSess);

// Removes the server route, the split-exclude routes and the learned exclude
// routes this tunnel added, and its DNS settings; ignores failures, drops
// the tunnel's journal records. Returns once that restore is done, whoever
// ran it.
void ResetRoutes(session::ConnSession& cSess);

// ResetRoutes waiting at most `wait`; false when the restore goes on after it.
bool RestoreTunnel(const session::ConnSession& cSess, std::chrono::milliseconds wait);
// The tunnel's close: its device is closed, its interface gone.
void TunnelGone(const session::ConnSession& cSess);
// Restores every tunnel that has closed (other than except) and waits, at
// most `wait`, until each is restored and its interface gone. False on time-out.
bool SettleClosedTunnels(std::chrono::milliseconds wait, const session::ConnSession* except = nullptr);
// Forgets every record (a new host was chosen).
void ForgetTunnels();

// One host route per address, into the tunnel / through the local gateway.
// Invalid addresses and failing commands are skipped. These take the tunnel
// of the latest bring-up.
void DynamicAddIncludeRoutes(const std::vector<std::string>& addresses);
void DynamicAddExcludeRoutes(const std::vector<std::string>& addresses);
// The same for the tunnel the addresses were learned in: into its own
// interface, the exclusions held by its record (and so restored with it);
// nothing once its restore has begun.
void DynamicAddIncludeRoutes(const session::ConnSession& cSess, const std::vector<std::string>& addresses);
void DynamicAddExcludeRoutes(const session::ConnSession& cSess, const std::vector<std::string>& addresses);

// The tunnel address that ConfigInterface recorded.
std::string VPNAddress();

// Fills LocalInterface from the default route; on failure it keeps its
// previous contents. Logs one line "GetLocalInterface:{Name:… Ip4:… Mac:… Gateway:…}".
base::Status GetLocalInterface();

// At start-up, before the first connection: undoes what the journal says a
// crashed run left behind (routes through the physical gateway, DNS), logs
// each restored change and clears the journal.
base::Status RestoreFromJournal();

// The DNS step of SetRoutes and ResetRoutes.
base::Status setDNS(session::ConnSession& cSess);
void restoreDNS(session::ConnSession& cSess);

}  // namespace velmo::vpnc
