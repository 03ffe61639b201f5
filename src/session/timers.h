// Timing of a tunnel's dead-peer detection, as pure functions, and the
// timer tasks that use them.
//
//   DPD timer:        every dpdPeriod ──► DPD request on PayloadOutTLS
//                                         (and PayloadOutDTLS while DTLS is up)
//   read-dead timer:  every 4 s ──► ResetTLSReadDead, ResetDTLSReadDead
//   channel readers:  flag set ──► read deadline = now + readDeadline(...)
//
// A dead gateway is noticed only through the read deadlines; nothing counts
// unanswered requests.
#pragma once

#include <chrono>
#include <memory>

namespace velmo::session {

class ConnSession;

// How often the read-dead timer lets the readers move their deadlines.
inline constexpr std::chrono::seconds kReadDeadRefresh{4};

// The DPD request period: the TLS interval, or the DTLS one when that is set
// and smaller (a TLS interval of 0 stays 0), less 5 s, but at least 10 s.
std::chrono::seconds dpdPeriod(int tlsDpd, int dtlsDpd);

// How long a channel's reader waits for bytes: its DPD interval + 5 s, and
// never less than the request period + 5 s. Without the floor a gateway that
// announces no interval (0) would get a 5 s deadline against requests every
// 10 s, and an idle, healthy tunnel would be torn down.
std::chrono::seconds readDeadline(int channelDpd, std::chrono::seconds period);

std::chrono::seconds TLSReadDeadline(const ConnSession& c);
std::chrono::seconds DTLSReadDeadline(const ConnSession& c);

// The DPD timer task with an explicit period; DPDTimer passes dpdPeriod.
void startDPDTimer(std::shared_ptr<ConnSession> c, std::chrono::milliseconds period);

}  // namespace velmo::session
