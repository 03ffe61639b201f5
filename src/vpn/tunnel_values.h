// The gateway's values for the tunnel, completed into the tunnel's grant and
// checked before anything on the host changes. Pure: the caller logs and
// refuses.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "proto/payload_pool.h"
#include "session/grant.h"
#include "vpn/cstp.h"

namespace velmo::vpn {

// A packet from the gateway arrives as one CSTP frame in one payload area, so
// a larger MTU would make every full-sized packet undeliverable.
inline constexpr int kMaxTunnelMTU = static_cast<int>(proto::kPayloadSize - kCstpHeaderLen);
// Below the size every IPv4 host must accept, the tunnel would be unusable.
inline constexpr int kMinTunnelMTU = 576;

// The MTU to give the device: the announced one within the bounds above; 0 or
// less stays as it is (the device keeps the system's default).
int FitMTU(int announced);

// The tunnel's own address must be a unicast address that the host does not
// already reach another way: not loopback, "this network", multicast or
// reserved, not the LAN address (localAddress) and not the gateway's own
// (serverAddress). Either of the two may be empty when unknown.
base::Status CheckTunnelAddress(std::string_view address, std::string_view localAddress,
                                std::string_view serverAddress);

// The facts of the connection the answer came over.
struct GrantContext {
  std::string remoteAddress;  // the TLS peer, address:port
  std::string hostname;
  std::string tlsCipherSuite;
};

// The grant as the tunnel keeps it: the answer as read (session::ReadGrant)
// with ServerAddress (the peer up to its first colon), Hostname and
// TLSCipherSuite from the connection, the MTU within its bounds (FitMTU) and
// the gateway's own /32 after its exclusions. Refused when the tunnel
// address is (CheckTunnelAddress).
base::Result<session::Grant> CompleteGrant(session::Grant answered, const GrantContext& ctx);

}  // namespace velmo::vpn
