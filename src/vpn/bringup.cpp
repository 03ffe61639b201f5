// The second half of SetupTunnel: device and pumps, address, routes and DNS,
// then the channels and the timers, in this order. A failure before the
// channels start undoes what was done: the gateway connection and the tunnel
// are closed, the tunnel's close restores the routes, and the failure is
// returned once they are restored.
//
//   setupTun ─► SetRoutes ─► tlsChannel ─► dtlsChannel (when offered) ─► DPDTimer, ReadDeadTimer
#include "vpn/bringup.h"

#include "auth/login.h"
#include "base/config.h"
#include "logger/logger.h"
#include "session/task.h"
#include "vpn/dtls.h"
#include "vpn/tls.h"
#include "vpn/tun.h"
#include "vpnc/vpnc.h"

namespace velmo::vpn {

namespace {
// As long as a disconnect waits for the same restore.
constexpr auto kUndoWait = std::chrono::seconds(4);
}  // namespace

base::Status bringUp(std::shared_ptr<session::ConnSession> cs) {
  auto conn = auth::Conn();
  auto bufR = auth::BufR();
  if (!conn || !bufR) {
    cs->Close();
    return base::Fail("no connection to the gateway");
  }
  // The caller's error is shown as the end of the attempt: by then the host
  // must be as it was, so the restore (a task of vpnc's) is waited for,
  // bounded, as a disconnect waits for it.
  auto undo = [&](base::Status st) {
    conn->Close();
    cs->Close();
    if (!vpnc::SettleClosedTunnels(kUndoWait)) logger::Warn("host changes still being restored");
    return st;
  };

  // 11: the device, its address and the pumps.
  if (auto st = setupTun(cs); !st) return undo(st);
  // 12: split routes, the host route to the gateway, DNS. No channel or
  // timer runs yet, so nothing else needs stopping.
  if (auto st = vpnc::SetRoutes(*cs); !st) return undo(st);

  // 13, 14: the TLS channel, over the reader the CONNECT answer came
  // through: the first frames may already sit in it.
  logger::Info("tls channel negotiation succeeded");
  session::StartTask("tls channel", [conn, bufR, cs] { tlsChannel(conn, bufR, cs); });

  // 15: the DTLS channel, when the gateway offered a session to resume and
  // the configuration allows it. The tunnel does not wait for its handshake.
  // Its client settings (Prof's host, Cfg) are read here, on the caller's task.
  if (!base::Cfg.NoDTLS && DtlsResumable(*cs))
    session::StartTask("dtls channel", [cs, cfg = dtlsDialConfig(*cs)] { dtlsChannelWith(cs, cfg); });

  // 16: the timers.
  cs->DPDTimer();
  cs->ReadDeadTimer();
  return {};
}

}  // namespace velmo::vpn
