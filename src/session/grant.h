// What the gateway granted a tunnel: its address, routes, DNS, MTU, timers and
// ciphers, with the facts of the connection it was granted over. Read from the
// CONNECT answer, completed and checked once at bring-up, then held fixed by
// the tunnel (ConnSession::Granted): every task may read it without a lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "proto/http_headers.h"

namespace velmo::session {

struct Grant {
  std::string ServerAddress;  // the gateway's IPv4 address (the TLS peer's)
  std::string LocalAddress;   // the LAN interface's IPv4 address at the request
  std::string Hostname;
  std::string VPNAddress;
  std::string VPNMask;  // shown only
  std::vector<std::string> DNS;
  int MTU = 0;  // 0: the device keeps the system's default
  std::vector<std::string> SplitInclude;
  std::vector<std::string> SplitExclude;  // ends with ServerAddress + "/32"
  bool DynamicSplitTunneling = false;
  std::vector<std::string> DynamicSplitIncludeDomains;
  std::vector<std::string> DynamicSplitExcludeDomains;
  std::string TLSCipherSuite;
  int TLSDpdTime = 0;
  int TLSKeepaliveTime = 0;
  std::string DTLSPort;
  int DTLSDpdTime = 0;
  int DTLSKeepaliveTime = 0;
  std::string DTLSId;  // hexadecimal; never shown
  // The suite the gateway chose from our offer ("Unknown" with DTLS switched
  // off); the tunnel's DTLSCipherSuite starts from it and then follows DTLS.
  std::string DTLSCipherSuite;
  int64_t ConnectTime = 0;  // seconds since 1970-01-01 UTC
};

// The fields the answer's headers give, LocalAddress and ConnectTime (now).
// The rest (the connection's facts, the gateway's own exclusion, the MTU's
// bounds) bring-up adds before the tunnel takes the record.
Grant ReadGrant(const proto::HttpHeaders& answer, std::string localAddress);

}  // namespace velmo::session
