// The tunnel record as the gateway's CONNECT answer describes it, and its
// status form for the window.
#include <charconv>
#include <chrono>

#include "base/config.h"
#include "proto/dtd.h"
#include "session/session.h"

namespace velmo::session {

namespace {

// A signed decimal integer; any other text (or one out of range) gives 0.
int decimal(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t at; (at = s.find(',', from)) != std::string::npos; from = at + 1)
    out.push_back(s.substr(from, at - from));
  out.push_back(s.substr(from));
  return out;
}

}  // namespace

std::shared_ptr<ConnSession> Session::BuildConnSession(const proto::HttpHeaders& h, std::string localAddress) {
  auto c = std::make_shared<ConnSession>();
  c->Sess = this;
  c->LocalAddress = std::move(localAddress);
  c->ConnectTime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();

  c->VPNAddress = h.First("X-CSTP-Address");
  c->VPNMask = h.First("X-CSTP-Netmask");
  c->MTU = decimal(h.First("X-CSTP-MTU"));
  c->DNS = h.All("X-CSTP-DNS");
  c->SplitInclude = h.All("X-CSTP-Split-Include");
  // The gateway's exclusions stay out of the tunnel; the caller appends the
  // gateway's own address after them.
  c->SplitExclude = h.All("X-CSTP-Split-Exclude");
  c->TLSDpdTime = decimal(h.First("X-CSTP-DPD"));
  c->TLSKeepaliveTime = decimal(h.First("X-CSTP-Keepalive"));
  c->DTLSId = h.First("X-DTLS-Session-ID");
  if (c->DTLSId.empty()) c->DTLSId = h.First("X-DTLS-App-ID");
  c->DTLSPort = h.First("X-DTLS-Port");
  c->DTLSDpdTime = decimal(h.First("X-DTLS-DPD"));
  c->DTLSKeepaliveTime = decimal(h.First("X-DTLS-Keepalive"));
  c->SetDTLSCipherSuite(base::Cfg.NoDTLS ? "Unknown" : h.First("X-DTLS12-CipherSuite"));

  if (std::string xml = h.First("X-CSTP-Post-Auth-XML"); !xml.empty()) {
    proto::DTD dtd;
    if (proto::ParseDTD(xml, dtd)) {
      const auto& ca = dtd.Config.Opaque.CustomAttr;
      if (!ca.DynamicSplitIncludeDomains.empty()) {
        c->DynamicSplitIncludeDomains = splitComma(ca.DynamicSplitIncludeDomains);
        c->DynamicSplitTunneling = true;
      } else if (!ca.DynamicSplitExcludeDomains.empty()) {
        c->DynamicSplitExcludeDomains = splitComma(ca.DynamicSplitExcludeDomains);
        c->DynamicSplitTunneling = true;
      }
    }
  }
  return c;
}

void Session::MakeCurrent(std::shared_ptr<ConnSession> c) {
  ActiveClose = false;
  // One step, so an old tunnel's Close never fires the new tunnel's signal.
  auto signal = std::make_shared<sync::CloseSignal>();
  std::lock_guard lock(mu_);
  closeChan_ = std::move(signal);
  cSess_ = std::move(c);
  lastEndReason_.clear();
}

std::shared_ptr<ConnSession> Session::NewConnSession(const proto::HttpHeaders& headers, std::string localAddress) {
  auto c = BuildConnSession(headers, std::move(localAddress));
  MakeCurrent(c);
  return c;
}

std::shared_ptr<ConnSession> Session::NewConnSession(const proto::HttpHeaders& headers) {
  return NewConnSession(headers, {});
}

nlohmann::json ConnSession::ToJson() const {
  return {
      {"ServerAddress", ServerAddress},
      {"LocalAddress", LocalAddress},
      {"Hostname", Hostname},
      {"TunName", TunName()},
      {"VPNAddress", VPNAddress},
      {"VPNMask", VPNMask},
      {"DNS", DNS},
      {"MTU", MTU},
      {"SplitInclude", SplitInclude},
      {"SplitExclude", SplitExclude},
      {"DynamicSplitTunneling", DynamicSplitTunneling},
      {"DynamicSplitIncludeDomains", DynamicSplitIncludeDomains},
      {"DynamicSplitIncludeResolved", nlohmann::json::object()},
      {"DynamicSplitExcludeDomains", DynamicSplitExcludeDomains},
      {"DynamicSplitExcludeResolved", nlohmann::json::object()},
      {"TLSCipherSuite", TLSCipherSuite},
      {"TLSDpdTime", TLSDpdTime},
      {"TLSKeepaliveTime", TLSKeepaliveTime},
      {"DTLSPort", DTLSPort},
      {"DTLSDpdTime", DTLSDpdTime},
      {"DTLSKeepaliveTime", DTLSKeepaliveTime},
      {"DTLSCipherSuite", DTLSCipherSuite()},
      {"Stat", {{"bytesSent", Stat.BytesSent.load()}, {"bytesReceived", Stat.BytesReceived.load()}}},
      {"connect_time", ConnectTime},
      {"DtlsConnected", DtlsConnected.load()},
  };
}

}  // namespace velmo::session
