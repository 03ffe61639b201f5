// Default-gateway discovery and the interface list behind GetLocalInterface.
//
// The walk over getifaddrs and the choice of address are common; the OS
// parts live in gateway_discovery_linux.cpp (/proc/net/route, AF_PACKET
// records) and gateway_discovery_darwin.cpp (route -n get default, AF_LINK
// records); what they read is parsed here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/interface.h"
#include "utils/ipv4.h"

struct sockaddr;

namespace velmo::vpnc {

struct DefaultRoute {
  std::string interfaceName;  // may be empty where the source does not tell
  std::string gateway;        // dotted IPv4
};

struct HostInterface {
  std::string name;
  std::vector<uint8_t> mac;         // empty when it has none
  std::vector<utils::Prefix> ipv4;  // address and netmask length, in the system's order
};

// The IPv4 address of the interface that holds the default route, and the
// default gateway.
struct GatewayInfo {
  std::string interfaceIp4;
  std::string gateway;
};
base::Result<GatewayInfo> DiscoverGateway();

// The system's interfaces (getifaddrs); empty when they cannot be listed.
std::vector<HostInterface> ListInterfaces();

// The system's default route. OS-specific.
base::Result<DefaultRoute> ReadDefaultRoute();

// True when address is the OS's link-level record of getifaddrs; mac then
// gets its hardware address, left empty when it has none. OS-specific.
bool ReadLinkAddress(const sockaddr& address, std::vector<uint8_t>& mac);

// /proc/net/route: the up gateway route to 0.0.0.0/0 with the lowest metric.
base::Result<DefaultRoute> ParseProcNetRoute(std::string_view text);

// The output of "route -n get default" (macOS): its "gateway:" and
// "interface:" lines.
base::Result<DefaultRoute> ParseRouteGet(std::string_view text);

// The address on the given interface through which the gateway is reached:
// the one whose subnet holds it, else the interface's first.
std::string AddressTowards(const std::vector<HostInterface>& list, const std::string& interfaceName,
                           const std::string& gateway);

// The interface that holds ip; the last one wins when several do. Empty
// name and MAC when none does.
base::Interface SelectInterface(const std::vector<HostInterface>& list, const std::string& ip,
                                const std::string& gateway);

// "aa:bb:cc:dd:ee:ff"; empty for no bytes.
std::string FormatMac(const std::vector<uint8_t>& mac);

// The record as the info line prints it: {Name:en0 Ip4:... Mac:... Gateway:...}.
std::string FormatInterface(const base::Interface& i);

}  // namespace velmo::vpnc
