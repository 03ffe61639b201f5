// The grant as the gateway's CONNECT answer describes it, the tunnel made
// from it, and its status form for the window.
#include <charconv>
#include <chrono>

#include "base/config.h"
#include "proto/dtd.h"
#include "session/session.h"

namespace velmo::session {

namespace {

// A signed decimal integer; any other text (or one out of range) gives 0.
int decimal(std::string_view s) {
  // from_chars does not accept a leading plus, so it is removed: "+30" gives 30. In "+-5" it
  // stays, which makes the parse fail instead of giving -5.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "1406" gives 1406, but "1406 " and "14x" give 0, as does the
  // empty text of a missing header.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  // Empty parts are kept and blanks are not trimmed: "a,,b" gives "a", "" and "b".
  for (size_t at; (at = s.find(',', from)) != std::string::npos; from = at + 1)
    out.push_back(s.substr(from, at - from));
  // The rest after the last comma is added even when empty, so an empty input gives one empty
  // entry; ReadGrant checks for that before calling.
  out.push_back(s.substr(from));
  return out;
}

}  // namespace

Grant ReadGrant(const proto::HttpHeaders& h, std::string localAddress) {
  Grant g;
  g.LocalAddress = std::move(localAddress);
  // Wall-clock time, since the value is shown as a date; a steady clock has no fixed relation to
  // 1970.
  g.ConnectTime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  g.VPNAddress = h.First("X-CSTP-Address");
  g.VPNMask = h.First("X-CSTP-Netmask");
  g.MTU = decimal(h.First("X-CSTP-MTU"));
  g.DNS = h.All("X-CSTP-DNS");
  g.SplitInclude = h.All("X-CSTP-Split-Include");
  // The gateway's exclusions stay out of the tunnel; bring-up appends the
  // gateway's own address after them.
  g.SplitExclude = h.All("X-CSTP-Split-Exclude");
  g.TLSDpdTime = decimal(h.First("X-CSTP-DPD"));
  g.TLSKeepaliveTime = decimal(h.First("X-CSTP-Keepalive"));
  g.DTLSId = h.First("X-DTLS-Session-ID");
  // The App-ID is used only when the Session-ID header is missing or empty.
  if (g.DTLSId.empty()) g.DTLSId = h.First("X-DTLS-App-ID");
  g.DTLSPort = h.First("X-DTLS-Port");
  g.DTLSDpdTime = decimal(h.First("X-DTLS-DPD"));
  g.DTLSKeepaliveTime = decimal(h.First("X-DTLS-Keepalive"));
  g.DTLSCipherSuite = base::Cfg.NoDTLS ? "Unknown" : h.First("X-DTLS12-CipherSuite");

  if (std::string xml = h.First("X-CSTP-Post-Auth-XML"); !xml.empty()) {
    proto::DTD dtd;
    // A document that does not parse only leaves dynamic splitting off; the rest of the grant
    // stands.
    if (proto::ParseDTD(xml, dtd)) {
      const auto& ca = dtd.Config.Opaque.CustomAttr;
      // Include and exclude lists are alternatives: if the document has both, only the include
      // list is taken.
      if (!ca.DynamicSplitIncludeDomains.empty()) {
        g.DynamicSplitIncludeDomains = splitComma(ca.DynamicSplitIncludeDomains);
        g.DynamicSplitTunneling = true;
      } else if (!ca.DynamicSplitExcludeDomains.empty()) {
        g.DynamicSplitExcludeDomains = splitComma(ca.DynamicSplitExcludeDomains);
        g.DynamicSplitTunneling = true;
      }
    }
  }
  return g;
}

std::shared_ptr<ConnSession> Session::MakeConnSession(Grant granted) {
  // Shared ownership is required, not just convenient: ConnSession::Close and the host undo obtain
  // a reference through weak_from_this. The back pointer set next lets Close tell this Session to
  // release the tunnel. The tunnel is not yet the current one.
  auto c = std::make_shared<ConnSession>(std::move(granted));
  c->Sess = this;
  return c;
}

void Session::MakeCurrent(std::shared_ptr<ConnSession> c) {
  ActiveClose = false;
  // One step, so an old tunnel's Close never fires the new tunnel's signal.
  auto signal = std::make_shared<sync::CloseSignal>();
  // The new signal is allocated before the lock is taken. Signal, tunnel and end reason then
  // change together, so a holder of mu_ never sees the new tunnel paired with the old signal or
  // with its predecessor's end reason.
  std::lock_guard lock(mu_);
  closeChan_ = std::move(signal);
  cSess_ = std::move(c);
  lastEndReason_.clear();
}

std::shared_ptr<ConnSession> Session::NewConnSession(const proto::HttpHeaders& headers, std::string localAddress) {
  auto c = MakeConnSession(ReadGrant(headers, std::move(localAddress)));
  // Passes a copy of the pointer, so the Session and the caller share the tunnel. Its grant holds
  // only what ReadGrant filled in.
  MakeCurrent(c);
  return c;
}

std::shared_ptr<ConnSession> Session::NewConnSession(const proto::HttpHeaders& headers) {
  return NewConnSession(headers, {});
}

// Mixes the fixed grant with live values: TunName, DTLSCipherSuite, the byte counters and
// DtlsConnected are each read on their own, so they need not belong to the same instant. The
// cipher suite comes from the tunnel, not from Granted, because it changes when DTLS closes.
// DTLSId is the one grant field left out, and the two Resolved entries are always empty objects.
nlohmann::json ConnSession::ToJson() const {
  return {
      {"ServerAddress", Granted.ServerAddress},
      {"LocalAddress", Granted.LocalAddress},
      {"Hostname", Granted.Hostname},
      {"TunName", TunName()},
      {"VPNAddress", Granted.VPNAddress},
      {"VPNMask", Granted.VPNMask},
      {"DNS", Granted.DNS},
      {"MTU", Granted.MTU},
      {"SplitInclude", Granted.SplitInclude},
      {"SplitExclude", Granted.SplitExclude},
      {"DynamicSplitTunneling", Granted.DynamicSplitTunneling},
      {"DynamicSplitIncludeDomains", Granted.DynamicSplitIncludeDomains},
      {"DynamicSplitIncludeResolved", nlohmann::json::object()},
      {"DynamicSplitExcludeDomains", Granted.DynamicSplitExcludeDomains},
      {"DynamicSplitExcludeResolved", nlohmann::json::object()},
      {"TLSCipherSuite", Granted.TLSCipherSuite},
      {"TLSDpdTime", Granted.TLSDpdTime},
      {"TLSKeepaliveTime", Granted.TLSKeepaliveTime},
      {"DTLSPort", Granted.DTLSPort},
      {"DTLSDpdTime", Granted.DTLSDpdTime},
      {"DTLSKeepaliveTime", Granted.DTLSKeepaliveTime},
      {"DTLSCipherSuite", DTLSCipherSuite()},
      {"Stat", {{"bytesSent", Stat.BytesSent.load()}, {"bytesReceived", Stat.BytesReceived.load()}}},
      {"connect_time", Granted.ConnectTime},
      {"DtlsConnected", DtlsConnected.load()},
  };
}

}  // namespace velmo::session
