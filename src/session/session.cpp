/*
 * Guards state that tunnel tasks share with other threads. Accessors copy or replace a value under
 * their own object's mutex, so callers hold no lock afterwards. When a tunnel ends, ReleaseCurrent
 * keeps its end reason in the session, detaches it and returns the close signal.
 */
#include "session/session.h"

namespace velmo::session {

Session Sess;

// The suite comes from Granted, which is declared earlier and so already built; the parameter has
// been moved from by then.
ConnSession::ConnSession(Grant granted)
    : Granted(std::move(granted)), DSess(std::make_unique<DtlsSession>()), dtlsCipherSuite_(Granted.DTLSCipherSuite) {
  DSess->owner = this;
}

std::string ConnSession::TunName() const {
  std::lock_guard lock(mu_);
  return tunName_;
}
void ConnSession::SetTunName(std::string name) {
  std::lock_guard lock(mu_);
  tunName_ = std::move(name);
}
std::string ConnSession::DTLSCipherSuite() const {
  std::lock_guard lock(mu_);
  return dtlsCipherSuite_;
}
void ConnSession::SetDTLSCipherSuite(std::string suite) {
  std::lock_guard lock(mu_);
  dtlsCipherSuite_ = std::move(suite);
}

std::string ConnSession::EndReason() const {
  std::lock_guard lock(mu_);
  return endReason_;
}
void ConnSession::SetEndReason(std::string text) {
  std::lock_guard lock(mu_);
  // An empty text claims nothing, so a later reason can still win.
  if (endReason_.empty()) endReason_ = std::move(text);
}

std::string Session::LastEndReason() const {
  std::lock_guard lock(mu_);
  return lastEndReason_;
}

std::shared_ptr<ConnSession> Session::CSess() const {
  std::lock_guard lock(mu_);
  return cSess_;
}
std::shared_ptr<sync::CloseSignal> Session::CloseChan() const {
  std::lock_guard lock(mu_);
  return closeChan_;
}
void Session::SetCSess(std::shared_ptr<ConnSession> c) {
  std::lock_guard lock(mu_);
  cSess_ = std::move(c);
}
void Session::SetCloseChan(std::shared_ptr<sync::CloseSignal> c) {
  std::lock_guard lock(mu_);
  closeChan_ = std::move(c);
}
std::shared_ptr<sync::CloseSignal> Session::ReleaseCurrent(const ConnSession* c, std::shared_ptr<ConnSession>* was) {
  // Read before taking mu_, so the tunnel's mutex and the session's are never held together here.
  std::string reason = c != nullptr ? c->EndReason() : std::string();
  std::lock_guard lock(mu_);
  if (c == nullptr || cSess_.get() != c) return nullptr;
  lastEndReason_ = std::move(reason);
  *was = std::move(cSess_);
  cSess_.reset();
  return closeChan_;
}

}  // namespace velmo::session
