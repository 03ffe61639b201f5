// The answer to "CONNECT /CSCOSSLC/tunnel": the X-CSTP-* and X-DTLS-* header
// table built from the scenario and the tunnel being opened. No I/O.
#pragma once

#include <string>

#include "http_exchange.h"
#include "scenario.h"

namespace velmo::lab {

struct TunnelOffer {
  std::string address;        // the client's pool address
  std::string dtlsSessionId;  // 64 hexadecimal digits
  std::string baseMtu;        // the client's X-CSTP-Base-MTU, echoed
};

// "HTTP/1.1 200 CONNECTED" with the header table; no length, no body.
HttpAnswer TunnelAnswer(const TunnelScenario& t, const TunnelOffer& offer);

// The single-line "config-auth" document of X-CSTP-Post-Auth-XML carrying
// the dynamic split domain lists; empty when neither list is set.
std::string PostAuthXml(const std::string& includeDomains, const std::string& excludeDomains);

}  // namespace velmo::lab
