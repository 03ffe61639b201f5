// The DPD timer and the read-dead timer of a tunnel.
#include "session/timers.h"

#include <algorithm>
#include <cstdint>

#include "logger/logger.h"
#include "session/session.h"
#include "session/task.h"

namespace velmo::session {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

seconds dpdPeriod(int tlsDpd, int dtlsDpd) {
  int64_t d = tlsDpd;
  if (dtlsDpd != 0 && dtlsDpd < d) d = dtlsDpd;
  return seconds(std::max<int64_t>(d - 5, 10));
}

seconds readDeadline(int channelDpd, seconds period) {
  return std::max(seconds(int64_t{channelDpd}) + seconds(5), period + seconds(5));
}

seconds TLSReadDeadline(const ConnSession& c) {
  return readDeadline(c.Granted.TLSDpdTime, dpdPeriod(c.Granted.TLSDpdTime, c.Granted.DTLSDpdTime));
}

seconds DTLSReadDeadline(const ConnSession& c) {
  return readDeadline(c.Granted.DTLSDpdTime, dpdPeriod(c.Granted.TLSDpdTime, c.Granted.DTLSDpdTime));
}

void startDPDTimer(std::shared_ptr<ConnSession> c, std::chrono::milliseconds period) {
  StartTask("dead peer detection timer", [c = std::move(c), period] {
    if (logger::Get().Enabled(logger::Level::Debug)) {
      logger::Debugf("TLSDpdTime:{}", c->Granted.TLSDpdTime);
      logger::Debugf("TLSKeepaliveTime{}", c->Granted.TLSKeepaliveTime);
      logger::Debugf("DTLSDpdTime{}", c->Granted.DTLSDpdTime);
      logger::Debugf("DTLSKeepaliveTime{}", c->Granted.DTLSKeepaliveTime);
    }
    auto next = Clock::now() + period;
    while (!c->CloseChan.WaitUntil(next)) {
      // Like a ticker, fall behind rather than burst after a stall.
      next = std::max(next + period, Clock::now());
      // A full queue leaves the request owed to its writer instead.
      if (!c->PayloadOutTLS.TryOffer(&c->DPDRequestTLS)) c->DPDOwedTLS.store(true);
      if (c->DtlsConnected.load() && !c->PayloadOutDTLS.TryOffer(&c->DPDRequestDTLS)) c->DPDOwedDTLS.store(true);
    }
    logger::Info("dead peer detection timer exit");
  });
}

void ConnSession::DPDTimer() { startDPDTimer(shared_from_this(), dpdPeriod(Granted.TLSDpdTime, Granted.DTLSDpdTime)); }

void ConnSession::ReadDeadTimer() {
  StartTask("read dead timer", [c = shared_from_this()] {
    // Ends at once on the close signal rather than at the next tick.
    while (!c->CloseChan.WaitFor(kReadDeadRefresh)) {
      c->ResetTLSReadDead.store(true);
      c->ResetDTLSReadDead.store(true);
    }
    logger::Info("read dead timer exit");
  });
}

}  // namespace velmo::session
