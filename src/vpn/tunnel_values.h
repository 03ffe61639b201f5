// The gateway's values for the tunnel, checked before anything on the host
// changes. Pure: the caller logs and refuses.
#pragma once

#include <string_view>

#include "base/error.h"
#include "proto/payload_pool.h"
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

}  // namespace velmo::vpn
