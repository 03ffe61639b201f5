// The packet pumps between the utun device and the tunnel's queues.
//
//   utun ──Read──► tunToPayloadOut ──┬─ DtlsConnected ─► PayloadOutDTLS
//                                    └─ otherwise ─────► PayloadOutTLS
//   utun ◄─Write── payloadInToTun ◄── PayloadIn
//                        └─ DNS answers (source port 53) ─► dynamicSplitRoutes task
#pragma once

#include <memory>

#include "base/error.h"
#include "session/session.h"
#include "tun/device.h"

namespace velmo::vpn {

// Creates the interface with the tunnel's MTU, records its name in TunName,
// gives it its address and starts both pumps.
base::Status setupTun(std::shared_ptr<session::ConnSession> cSess);

// The pumps over an existing device (setupTun's, or a test's). The tunnel
// takes the device: its Close restores the routes and DNS, then closes it.
void startPumps(std::shared_ptr<tun::Device> dev, std::shared_ptr<session::ConnSession> cSess);

// The tun reader: device → send queues. Ends on a read error or the close
// signal; closes the device, never the tunnel.
// lane: the queue of the device dev is (0: the device itself, which the
// reader closes as it ends; another queue closes with it).
void tunToPayloadOut(std::shared_ptr<tun::Device> dev, std::shared_ptr<session::ConnSession> cSess, size_t lane = 0);

// The tun writer: PayloadIn → device. Ends on the close signal or a write
// error, and closes the tunnel.
void payloadInToTun(std::shared_ptr<tun::Device> dev, std::shared_ptr<session::ConnSession> cSess);

}  // namespace velmo::vpn
