// The second half of SetupTunnel: with the ConnSession made from the
// gateway's answer, create the device and its pumps, set routes and DNS,
// start the TLS channel (over auth::Conn() and auth::BufR()), the DTLS
// channel when offered, and the timers. On a failure before the channels
// start it closes the gateway connection and the ConnSession.
#pragma once

#include <memory>

#include "base/error.h"
#include "session/session.h"

namespace velmo::vpn {

base::Status bringUp(std::shared_ptr<session::ConnSession> cs);

}  // namespace velmo::vpn
