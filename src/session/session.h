// The authenticated session and one tunnel: what the gateway granted it
// (Grant, fixed at bring-up) and its running state.
//
//            tun reader ──► PayloadOutTLS ──► TLS writer ──► gateway (TLS)
//  utun ◄──┤            └─► PayloadOutDTLS ─► DTLS writer ─► gateway (DTLS)
//            tun writer ◄── PayloadIn ◄── TLS reader / DTLS reader ◄── gateway
//                DPD timer ──► PayloadOutTLS / PayloadOutDTLS
//
// CloseChan of the ConnSession ends every task of the tunnel; CloseChan of the
// DtlsSession ends only the DTLS tasks. The process-wide Sess outlives tunnels.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "proto/http_headers.h"
#include "proto/payload.h"
#include "session/grant.h"
#include "sync/bounded_queue.h"
#include "sync/close_signal.h"
#include "sync/once_guard.h"
#include "sync/send_gate.h"

namespace velmo::session {

inline constexpr size_t kQueueCapacity = 64;
using PayloadQueue = sync::BoundedQueue<proto::PayloadRef>;

// Traffic counters: bytes written to and read from the gateway over both
// channels, frame headers included. Added to by several tasks.
struct stat {
  std::atomic<uint64_t> BytesSent{0};
  std::atomic<uint64_t> BytesReceived{0};
};

// Queried name → addresses learned for it (dotted texts); safe for concurrent use.
class ResolvedMap {
 public:
  bool Contains(const std::string& name) const {
    std::lock_guard lock(mu_);
    return map_.count(name) != 0;
  }
  void Store(const std::string& name, std::vector<std::string> addrs) {
    std::lock_guard lock(mu_);
    map_[name] = std::move(addrs);
  }
  std::map<std::string, std::vector<std::string>> Snapshot() const {
    std::lock_guard lock(mu_);
    return map_;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> map_;  // guarded by mu_
};

class ConnSession;
struct Session;

struct DtlsSession {
  sync::OnceGuard closeOnce;
  sync::CloseSignal CloseChan;
  ConnSession* owner = nullptr;  // the tunnel it belongs to; outlives it

  // Ends the DTLS channel; traffic goes back to TLS. Any thread, any number of times.
  void Close();
};

// One tunnel: what the gateway granted (Granted, fixed), and the running
// state its tasks share: queues, gates, close signals, DPD records, flags and
// counters. Its Close ends every task and undoes what the tunnel changed on
// the host. Tasks hold it by shared_ptr (shared_from_this); it must be made
// with std::make_shared.
class ConnSession : public std::enable_shared_from_this<ConnSession> {
 public:
  explicit ConnSession(Grant granted = {});
  ConnSession(const ConnSession&) = delete;
  ConnSession& operator=(const ConnSession&) = delete;
  ~ConnSession();

  // What the gateway granted, as bring-up completed it; never changes.
  const Grant Granted;
  Session* Sess = nullptr;

  // Running state. Addresses learned from DNS answers, and the counters.
  ResolvedMap DynamicSplitIncludeResolved;
  ResolvedMap DynamicSplitExcludeResolved;
  session::stat Stat;

  // TunName and DTLSCipherSuite change after set-up; the status reader reads
  // them from another thread, so they go through these accessors.
  std::string TunName() const;
  void SetTunName(std::string name);
  std::string DTLSCipherSuite() const;
  void SetDTLSCipherSuite(std::string suite);
  // Why the tunnel ended, as the task that ended it saw it (the first to say
  // wins): the window names it when the user did not ask for the end.
  std::string EndReason() const;
  void SetEndReason(std::string text);

  // Close signals, queues and gates of the tasks; the DTLS sub-session.
  sync::OnceGuard closeOnce;
  sync::CloseSignal CloseChan;
  PayloadQueue PayloadIn{kQueueCapacity};
  PayloadQueue PayloadOutTLS{kQueueCapacity};
  PayloadQueue PayloadOutDTLS{kQueueCapacity};
  // Whoever writes to a channel holds its gate: the channel's writer, or a
  // reader handing its packets over itself while that writer sleeps.
  sync::SendGate<proto::PayloadRef> PayloadInGate;
  sync::SendGate<proto::PayloadRef> PayloadOutTLSGate;
  sync::SendGate<proto::PayloadRef> PayloadOutDTLSGate;
  std::atomic<bool> DtlsConnected{false};
  // One worker per tun queue: while set, worker i's batch goes out on the
  // DTLS channel's lane i beside the other workers (vpn/dtls.cpp); false
  // when it must take the gate. Set and cleared by the DTLS writer with
  // DtlsLanesMu held alone, called with it shared.
  std::shared_mutex DtlsLanesMu;
  std::function<bool(size_t lane, std::span<proto::PayloadRef> batch)> DtlsLanes;
  sync::CloseSignal DtlsSetupChan;
  std::unique_ptr<DtlsSession> DSess;
  std::atomic<bool> ResetTLSReadDead{true};
  std::atomic<bool> ResetDTLSReadDead{true};

  // The DPD timer's two request records (Type 3, empty views of capacity 8
  // and 1). They belong to the tunnel, not to the pool, and are queued again
  // on every tick; only the channel writers touch their views.
  std::array<uint8_t, 8> dpdTLSBuf{};
  std::array<uint8_t, 1> dpdDTLSBuf{};
  proto::Payload DPDRequestTLS{proto::kTypeDPDRequest, dpdTLSBuf.data(), 8, 0, 0};
  proto::Payload DPDRequestDTLS{proto::kTypeDPDRequest, dpdDTLSBuf.data(), 1, 0, 0};
  // A tick that found its queue full leaves the request owed: the writer
  // sends it with its next batch, so a long upload cannot starve it.
  std::atomic<bool> DPDOwedTLS{false};
  std::atomic<bool> DPDOwedDTLS{false};
  // Set by Disconnect before the close: the TLS writer tells the gateway.
  std::atomic<bool> UserDisconnect{false};

  // The host side of the tunnel: whatever bring-up changed there (device,
  // address, routes, DNS) and how it is undone. Given once by the layer that
  // made the changes, as soon as there is something to undo; run once, on a
  // task of its own, by the tunnel's Close (at once when that has run).
  using HostUndo = std::function<void(ConnSession&)>;
  void SetHostUndo(HostUndo undo);

  // Closes the tunnel (DTLS sub-session first, then every task, then clears
  // Sess's current tunnel and fires its signal), then starts the host undo.
  // Any thread, any number of times, also from a task of the tunnel. Records
  // still queued go back to the pool when the last holder lets go of the
  // ConnSession.
  void Close();
  // The user's disconnect: Close, with a disconnect frame to the gateway
  // before the TLS connection closes, so it frees the session at once. Not
  // for a reconnect's teardown, which keeps the gateway's session.
  void Disconnect();
  // Start the timer tasks and return at once.
  void DPDTimer();
  void ReadDeadTimer();

  // The status form: every field with its wire name, never DTLSId, Sess,
  // the queues or signals; the resolved maps as empty objects.
  nlohmann::json ToJson() const;

 private:
  void startHostUndo(HostUndo undo);

  mutable std::mutex mu_;
  std::string tunName_;          // guarded by mu_
  std::string dtlsCipherSuite_;  // guarded by mu_
  std::string endReason_;        // guarded by mu_
  HostUndo hostUndo_;            // guarded by mu_
  bool closed_ = false;          // guarded by mu_: Close has taken hostUndo_
};

struct Session {
  std::string SessionToken;
  std::array<uint8_t, 48> PreMasterSecret{};
  std::atomic<bool> ActiveClose{false};

  // The current tunnel and the signal fired when it closes. Read by the
  // connection manager's thread while tunnel tasks clear them.
  std::shared_ptr<ConnSession> CSess() const;
  std::shared_ptr<sync::CloseSignal> CloseChan() const;
  void SetCSess(std::shared_ptr<ConnSession> c);
  void SetCloseChan(std::shared_ptr<sync::CloseSignal> c);
  // When c is the current tunnel: clears it, moves it into *was (so it is
  // not freed under the lock) and returns the close signal made with it.
  // Otherwise changes nothing and returns null, so closing an old tunnel
  // never touches a newer one.
  std::shared_ptr<sync::CloseSignal> ReleaseCurrent(const ConnSession* c, std::shared_ptr<ConnSession>* was);
  // The EndReason of the tunnel that was current last, kept once it is gone
  // (empty while one is current, and before any).
  std::string LastEndReason() const;

  // Makes the tunnel from the answer headers (ReadGrant) and makes it current.
  std::shared_ptr<ConnSession> NewConnSession(const proto::HttpHeaders& headers);
  // The same with LocalAddress, the local interface's IPv4 address: the
  // interface lookup sits above this package, so the caller passes it.
  std::shared_ptr<ConnSession> NewConnSession(const proto::HttpHeaders& headers, std::string localAddress);
  // NewConnSession in two halves, so bring-up can complete the grant before
  // the tunnel takes it: the tunnel of this session made from a grant, then
  // made current (ActiveClose false, a fresh CloseChan).
  std::shared_ptr<ConnSession> MakeConnSession(Grant granted);
  void MakeCurrent(std::shared_ptr<ConnSession> c);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<ConnSession> cSess_;            // guarded by mu_
  std::shared_ptr<sync::CloseSignal> closeChan_;  // guarded by mu_
  std::string lastEndReason_;                     // guarded by mu_
};

extern Session Sess;

}  // namespace velmo::session
