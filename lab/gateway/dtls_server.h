// Where the gateway's DTLS side plugs in (dtls_server.cpp). The gateway
// starts it when a scenario offers DTLS.
//
// A DTLS server implementing this interface binds tunnel.dtls.port, takes a
// client hello's session id to Registry::FindByDtlsSessionId, resumes with
// that tunnel's masterSecret (the client's X-DTLS-Master-Secret) and then:
//   client → gateway: data records (type byte 0 + packet) go to
//                     Tunnel::WriteToTun; type 3 is answered by one byte 4;
//   gateway → client: Tunnel::AttachDatagram(path) makes the downlink hand
//                     every packet to path->Send as one datagram (type byte
//                     0 + packet) instead of framing it on TLS.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "base/error.h"
#include "recorder.h"
#include "registry.h"
#include "scenario.h"

namespace velmo::lab {

// The downlink's way out over DTLS. Called by one tunnel's downlink thread.
class DatagramPath {
 public:
  virtual ~DatagramPath() = default;
  // One DTLS record: the type byte, then the packet. False when the path has
  // failed; the downlink then detaches it and goes back to TLS.
  virtual bool Send(std::span<const uint8_t> record) = 0;
  // Several records in order, sent together; false as Send.
  virtual bool SendBatch(std::span<const std::span<const uint8_t>> records) {
    for (auto r : records)
      if (!Send(r)) return false;
    return true;
  }
};

class DtlsServer {
 public:
  virtual ~DtlsServer() = default;
  virtual base::Status Start() = 0;
  virtual void Stop() = 0;
};

std::unique_ptr<DtlsServer> MakeDtlsServer(const Scenario& s, Registry& registry, Recorder& recorder,
                                           Counters& counters);

}  // namespace velmo::lab
