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
// Any function may be called from any thread; commands of one call run one
// after another, calls from several tasks are not serialised.
#pragma once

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

// Removes the server route, the split-exclude routes, the learned exclude
// routes and the DNS settings; ignores failures. Then takes back whatever
// else the journal still lists and clears it.
void ResetRoutes(session::ConnSession& cSess);

// One host route per address, into the tunnel / through the local gateway.
// Invalid addresses and failing commands are skipped.
void DynamicAddIncludeRoutes(const std::vector<std::string>& addresses);
void DynamicAddExcludeRoutes(const std::vector<std::string>& addresses);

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
