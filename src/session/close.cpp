// Teardown of a tunnel and of its DTLS sub-session.
//
// ConnSession::Close, once, whoever calls: DTLS sub-session (when connected)
// → the tunnel's CloseChan (every task ends on it) → Sess forgets the tunnel
// → Sess's CloseChan (wakes the connection manager's monitor) → the host
// undo, on a task of its own. The tasks close their own connections as they
// see the signal.
#include <cstdio>
#include <exception>

#include <fmt/core.h>

#include "logger/logger.h"
#include "proto/payload_pool.h"
#include "session/session.h"
#include "session/task.h"

namespace velmo::session {
namespace {

// A fault inside a close is printed on standard output, not logged, and swallowed.
void recovered(const char* who, const char* what) {
  fmt::print("{} Recovered from panic: {}\n", who, what);
  std::fflush(stdout);
}

template <class F>
void contained(const char* who, F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    recovered(who, e.what());
  } catch (...) {
    recovered(who, "unknown fault");
  }
}

void drain(PayloadQueue& q) {
  while (auto p = q.TryReceive()) proto::PoolPut(*p);
}

}  // namespace

// The last holder has let go: no task runs any more, so whatever is still
// queued goes back to the pool (the DPD records are ours and are skipped).
ConnSession::~ConnSession() {
  drain(PayloadIn);
  drain(PayloadOutTLS);
  drain(PayloadOutDTLS);
  // Records made in all and idle once a tunnel is gone: a leak shows as growth
  // from one tunnel to the next.
  auto pool = proto::PoolCounters();
  logger::Info("tunnel record freed", {{"pool_records", pool.allocated}, {"pool_idle", pool.free}});
}

void ConnSession::Close() {
  // Keeps the record alive while this runs, even when Sess held the last reference.
  auto self = weak_from_this().lock();
  closeOnce.Do([&] {
    contained("tls", [&] {
      if (DtlsConnected.load()) DSess->Close();
      CloseChan.Fire();
      std::shared_ptr<ConnSession> was;
      std::shared_ptr<sync::CloseSignal> sessClose;
      if (Sess != nullptr) sessClose = Sess->ReleaseCurrent(this, &was);
      if (sessClose) sessClose->Fire();
    });
    HostUndo undo;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      undo = std::move(hostUndo_);
    }
    if (undo) startHostUndo(std::move(undo));
  });
}

void ConnSession::SetHostUndo(HostUndo undo) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      hostUndo_ = std::move(undo);
      return;
    }
  }
  // Closed while bring-up was still making its changes.
  startHostUndo(std::move(undo));
}

// The undo waits for route and DNS commands: never on the closing task,
// which may be a channel reader or the window's disconnect.
void ConnSession::startHostUndo(HostUndo undo) {
  auto self = weak_from_this().lock();
  if (self) {
    try {
      StartTask("tunnel host restore", [self, undo] { undo(*self); });
      return;
    } catch (const std::exception& e) {
      logger::Errorf("tunnel host restore error: {}", e.what());
    }
  }
  // No task to be had (or no owner to keep the tunnel alive for one): here,
  // since the host must be restored all the same.
  contained("host restore", [&] { undo(*this); });
}

void ConnSession::Disconnect() {
  UserDisconnect.store(true, std::memory_order_release);
  Close();
}

void DtlsSession::Close() {
  closeOnce.Do([&] {
    contained("dtls", [&] {
      CloseChan.Fire();
      if (owner != nullptr) {
        owner->DtlsConnected.store(false);
        owner->SetDTLSCipherSuite("");
      }
    });
  });
}

}  // namespace velmo::session
