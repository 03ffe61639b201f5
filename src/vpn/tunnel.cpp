/*
 * Asks the gateway for a tunnel over the connection left by the login and turns the answer into
 * the current ConnSession. The table reqHeaders and session::Sess are shared state: initTunnel
 * refills both on every attempt, before negotiateTunnel copies the table into the CONNECT. The
 * answer's headers become a Grant, and a session is made from it only after CompleteGrant has
 * accepted it. SetupTunnel then moves that session on to bringUp.
 */
#include "vpn/tunnel.h"

#include <fmt/format.h>

#include "auth/login.h"
#include "auth/profile.h"
#include "base/config.h"
#include "logger/logger.h"
#include "proto/http.h"
#include "utils/common_header.h"
#include "utils/hex.h"
#include "utils/master_secret.h"
#include "vpn/bringup.h"
#include "vpn/tunnel_values.h"
#include "vpnc/local_interface.h"

namespace velmo::vpn {

std::map<std::string, std::string> reqHeaders = {
    {"X-CSTP-VPNAddress-Type", "IPv4"}, {"X-CSTP-MTU", "1333"}, {"X-CSTP-Base-MTU", "1333"}};

namespace {

constexpr std::string_view kMask = "******";
constexpr const char* kDtlsSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:AES128-GCM-SHA256";

// Names compare without regard to case, so a gateway that spells it set-cookie is masked too. A
// new header that carries a credential has to be added here, since both describe functions and the
// debug listing rely on this test.
bool secretHeader(std::string_view name) {
  using proto::HttpHeaders;
  return HttpHeaders::equalFold(name, "Cookie") || HttpHeaders::equalFold(name, "Set-Cookie") ||
         HttpHeaders::equalFold(name, "X-DTLS-Master-Secret");
}

std::string describeResponse(const proto::HttpResponse& r) {
  std::string h;
  for (const auto& [k, v] : r.Header.Lines())
    h += fmt::format("{}{}:[{}]", h.empty() ? "" : " ", k, secretHeader(k) ? kMask : std::string_view(v));
  return fmt::format("&{{Status:{} StatusCode:{} Proto:{} Header:map[{}]}}", r.Status, r.StatusCode, r.Proto, h);
}

}  // namespace

// A table with Cookie and X-CSTP-MTU 1333 gives map[Cookie:[******] X-CSTP-MTU:[1333]]; an empty
// one gives map[].
std::string describeHeaders(const std::map<std::string, std::string>& headers) {
  std::string out;
  for (const auto& [k, v] : headers)
    out += fmt::format("{}{}:[{}]", out.empty() ? "" : " ", k, secretHeader(k) ? kMask : std::string_view(v));
  return "map[" + out + "]";
}

base::Status initTunnel() {
  // The client asks for an MTU of 1333, not 1500.
  reqHeaders["X-CSTP-VPNAddress-Type"] = "IPv4";
  reqHeaders["X-CSTP-MTU"] = "1333";
  reqHeaders["X-CSTP-Base-MTU"] = "1333";
  reqHeaders["Cookie"] = "webvpn=" + session::Sess.SessionToken;
  reqHeaders["X-CSTP-Local-VPNAddress-IP4"] = vpnc::LocalInterface().Ip4;
  auto secret = utils::MakeMasterSecret();
  if (!secret) return base::Fail(secret.error());
  // The session keeps the raw bytes and the gateway gets the same bytes in hex, so the two must
  // come from one MakeMasterSecret call. When that call fails, Sess keeps its former secret
  // although the headers above are already replaced.
  session::Sess.PreMasterSecret = *secret;
  reqHeaders["X-DTLS-Master-Secret"] = utils::HexEncode(*secret);
  reqHeaders["X-DTLS12-CipherSuite"] = kDtlsSuites;
  return {};
}

base::Result<std::shared_ptr<session::ConnSession>> negotiateTunnel() {
  if (auto st = initTunnel(); !st) return base::Fail(st.error());
  const auto& prof = auth::Prof;

  proto::HttpRequest req;
  req.Method = "CONNECT";
  req.Host = prof.HostWithPort;
  req.Target = "/CSCOSSLC/tunnel";
  utils::SetCommonHeader(req.Header);
  // Applied after the common headers, so a name present in both goes out with the value from
  // reqHeaders.
  for (const auto& [k, v] : reqHeaders) req.Header[k] = v;
  logger::Debugf("请求参数：&{{Method:{} URL:{}{}{} Proto:HTTP/1.1 Header:{} Host:{}}}", req.Method, prof.Scheme,
                 prof.HostWithPort, req.Target, describeHeaders(req.Header), req.Host);

  auto conn = auth::Conn();
  auto br = auth::BufR();
  if (!conn || !br) return base::Fail("no connection to the gateway");
  auto bytes = proto::WriteRequest(req);
  if (bytes) {
    auto w = conn->Write(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    // A failed write is folded into bytes, so that it and a request that could not be built share
    // the exit below.
    if (!w) bytes = std::unexpected(w.error());
  }
  if (!bytes) {
    conn->Close();
    return base::Fail(bytes.error());
  }
  // Read through the login's reader: bytes it has buffered beyond the head stay in it for the TLS
  // channel.
  auto resp = proto::ReadResponseHead(*br);
  if (!resp) {
    conn->Close();
    logger::Debugf("返回失败：{}", resp.error().text());
    return base::Fail(resp.error());
  }
  logger::Debugf("返回参数：{}", describeResponse(*resp));
  if (resp->StatusCode != 200) {
    conn->Close();
    logger::Debugf("tunnel negotiation failed {}", resp->Status);
    return base::Fail(resp->Status);
  }
  if (base::Cfg.LogLevel == "Debug")
    for (const auto& [k, v] : resp->Header.Lines()) logger::Debugf("{}: {}", k, secretHeader(k) ? kMask : v);

  auto answered = session::ReadGrant(resp->Header, vpnc::LocalInterface().Ip4);
  // Kept before answered is moved from, to tell below whether the MTU was changed.
  const int announcedMTU = answered.MTU;
  // Refused here, before the device, routes or DNS are touched.
  auto granted = CompleteGrant(std::move(answered), {conn->RemoteAddr(), prof.Host, conn->CipherSuite()});
  if (!granted) {
    conn->Close();
    logger::Errorf("tunnel negotiation refused: {}", granted.error().text());
    return base::Fail(granted.error());
  }
  if (granted->MTU != announcedMTU)
    logger::Warnf("the gateway's MTU {} does not fit the tunnel's buffers, {} is used", announcedMTU, granted->MTU);
  // Every refusal has returned by now, so a failed attempt never replaces the current session.
  auto cs = session::Sess.MakeConnSession(std::move(*granted));
  session::Sess.MakeCurrent(cs);

  // The record holds the gateway's own texts, which need not be UTF-8.
  logger::Infof("cSess:{}", cs->ToJson().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  logger::Infof("Sess:{{ActiveClose:{} CSess:{}}}", session::Sess.ActiveClose.load(), fmt::ptr(cs.get()));
  return cs;
}

base::Status SetupTunnel() {
  auto cs = negotiateTunnel();
  if (!cs) return base::Fail(cs.error());
  return bringUp(std::move(*cs));
}

}  // namespace velmo::vpn
