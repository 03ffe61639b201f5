#include "auth/login.h"

#include <charconv>
#include <cstdlib>
#include <mutex>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "auth/client_cert.h"
#include "auth/templates.h"
#include "base/config.h"
#include "base/env_settings.h"
#include "logger/logger.h"
#include "proto/http.h"
#include "session/session.h"
#include "utils/common_header.h"
#include "utils/text.h"
#include "vpnc/local_interface.h"

namespace velmo::auth {

std::string WebVpnCookie;

namespace {

// Guards the two pointers, not the traffic: it is held just long enough to copy or swap them, so
// network waits never block Conn or BufR.
std::mutex connMu;
// Never destroyed: OpenSSL's own exit handler may run before static
// destructors would, and a connection must not be freed after it.
std::shared_ptr<TlsConn>& conn = *new std::shared_ptr<TlsConn>;                         // guarded by connMu
std::shared_ptr<proto::BufReader>& bufReader = *new std::shared_ptr<proto::BufReader>;  // guarded by connMu

// The "init" answer was already "complete" (certificate-only login).
bool initCompleted = false;

// Connection and reader change under one lock, so the two globals always belong together; a null c
// leaves both null. The local old keeps the previous connection alive past the lock, so it is
// neither closed nor freed while connMu is held.
void replaceConn(std::shared_ptr<TlsConn> c) {
  std::shared_ptr<TlsConn> old;
  {
    std::lock_guard lock(connMu);
    old = std::move(conn);
    conn = c;
    bufReader.reset();
    if (c) {
      // The reader holds the connection, so whoever holds the reader can read.
      bufReader =
          std::shared_ptr<proto::BufReader>(new proto::BufReader(c.get()), [c](proto::BufReader* r) { delete r; });
    }
  }
  if (old) old->Close();
}

bool debugOn() { return base::Cfg.LogLevel == "Debug" && logger::Get().Enabled(logger::Level::Debug); }

// Cuts at the last colon: "gw:8443" gives "gw". Without a colon rfind gives npos and the whole
// string comes back.
std::string hostPart(const std::string& hostWithPort) { return hostWithPort.substr(0, hostWithPort.rfind(':')); }

// An empty search text would match at every position and never finish, so it is skipped; redact
// relies on this for secrets that are not set. The search resumes behind the inserted text:
// masking the secret "*" with "******" would otherwise find its own output for ever.
void replaceAll(std::string& s, const std::string& what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

// A gateway may echo credentials or the token back (a banner greeting the
// user, a pre-filled form, the token elsewhere in the document); nothing
// secret reaches the log whatever it sends.
std::string redact(std::string s, std::initializer_list<std::string> more = {}) {
  // Masks both spellings, since documents carry the escaped one: the password a&b appears there as
  // a&amp;b, which a search for the raw text would miss.
  auto mask = [&s](const std::string& secret) {
    replaceAll(s, secret, "******");
    replaceAll(s, XmlEscape(secret), "******");
  };
  for (const std::string* secret : {&Prof.Username, &Prof.Password, &session::Sess.SessionToken, &WebVpnCookie})
    mask(*secret);
  for (const auto& secret : more) mask(secret);
  return s;
}

// The cookie takes precedence over the document's token. tplPost sets it only when a final answer
// had no token.
void storeToken(const proto::DTD& dtd) {
  session::Sess.SessionToken = dtd.SessionToken;
  if (!WebVpnCookie.empty()) session::Sess.SessionToken = WebVpnCookie;
  logger::Debug("session token obtained");
}

}  // namespace

std::shared_ptr<TlsConn> Conn() {
  std::lock_guard lock(connMu);
  return conn;
}

std::shared_ptr<proto::BufReader> BufR() {
  std::lock_guard lock(connMu);
  return bufReader;
}

void CloseConn() {
  if (auto c = Conn()) c->Close();
}

// VELMO_LOGIN_READ_TIMEOUT_MS (1 to 600000) shortens or lengthens it for a
// test run; any other text leaves the 30 s.
std::chrono::milliseconds LoginReadTimeout = base::Env().LoginReadTimeout.value_or(std::chrono::milliseconds(30000));

base::Status InitAuth() {
  // storeToken prefers the cookie, so one left from an earlier login would override the new token.
  WebVpnCookie.clear();
  return InitConn();
}

base::Status InitConn() {
  initCompleted = false;
  auto cert = ParseP12(Prof.P12);
  if (!cert) return base::Fail(cert.error());

  TlsConfig tc;
  tc.ServerName = hostPart(Prof.HostWithPort);
  tc.InsecureSkipVerify = base::Cfg.InsecureSkipVerify;
  tc.CAFile = base::Env().CaFile;
  tc.Cert = &*cert;
  auto c = TlsConn::Dial(Prof.HostWithPort, tc, kDialTimeout);
  replaceConn(c ? *c : nullptr);
  if (!c) return base::Fail(c.error());
  (*c)->SetReadDeadline(proto::Stream::Clock::now() + LoginReadTimeout);

  proto::DTD dtd;
  Prof.AppVersion = base::Cfg.AgentVersion;
  Prof.MacAddress = vpnc::LocalInterface().Mac;
  if (auto st = tplPost(0, "", dtd); !st) return st;

  Prof.AuthPath = dtd.Auth.Form.Action.empty() ? "/" : dtd.Auth.Form.Action;
  Prof.TunnelGroup = dtd.Opaque.TunnelGroup;
  Prof.GroupAlias = dtd.Opaque.GroupAlias;
  Prof.ConfigHash = dtd.Opaque.ConfigHash;

  // Logged in by the certificate alone: posting credentials to a finished
  // session would throw this token away.
  if (dtd.Type == "complete") {
    storeToken(dtd);
    initCompleted = true;
  }

  const auto& groups = dtd.Auth.Form.Groups;
  if (!groups.empty() && !utils::InArray(Prof.Group, groups))
    return base::Fail(fmt::format("available user groups are: {}", fmt::join(groups, " ")));
  return {};
}

base::Status PasswordAuth() {
  // The flag is used up here, so a second call would post credentials again.
  if (initCompleted) {
    initCompleted = false;
    return {};
  }
  proto::DTD dtd;
  if (auto st = tplPost(1, Prof.AuthPath, dtd); !st) return st;
  // The gateway asks again (a two-step dialogue): answer once more, no more.
  if (dtd.Type == "auth-request" && dtd.Auth.Error.Value.empty()) {
    // Starts from an empty answer, so nothing of the first one can linger in fields the second
    // leaves out.
    dtd = proto::DTD{};
    if (auto st = tplPost(1, Prof.AuthPath, dtd); !st) return st;
  }
  if (dtd.Type == "auth-request") {
    const auto& e = dtd.Auth.Error;
    if (e.Value.empty()) return base::Fail(dtd.Auth.Message);
    // The gateway's text is data: only its first "%s" is filled in.
    std::string text = e.Value;
    if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, e.Param1);
    return base::Fail(text);
  }
  storeToken(dtd);
  return {};
}

// Transport errors and any status but 200 close the connection, because the next request would
// reuse it; a document that does not parse is reported with the connection left open.
base::Status tplPost(int typ, const std::string& path, proto::DTD& dtd) {
  std::string doc = typ == 0 ? RenderInit(Prof) : RenderAuthReply(Prof);
  if (debugOn()) logger::Debugf("{}", redact(typ == 0 ? doc : utils::RemoveBetween(doc, "<auth>", "</auth>")));

  proto::HttpRequest req;
  req.Method = "POST";
  req.Host = Prof.HostWithPort;
  req.Target = path.empty() ? "/" : path;
  // Appended as it stands, with no escaping: path "/a" and key "k=1" give "/a?k=1".
  if (!Prof.SecretKey.empty()) req.Target += "?" + Prof.SecretKey;
  req.Body = std::move(doc);
  utils::SetCommonHeader(req.Header);
  // Applied after the common headers, so an entry with the same key replaces theirs.
  for (const auto& [k, v] : reqHeaders) req.Header[k] = v;

  auto c = Conn();
  auto br = BufR();
  if (!c || !br) return base::Fail("no connection to the gateway");
  auto bytes = proto::WriteRequest(req);
  if (bytes) {
    // A write error is moved into bytes, so the one check below handles a failed build and a
    // failed send alike.
    auto w = c->Write(std::span(reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()));
    if (!w) bytes = std::unexpected(w.error());
  }
  if (!bytes) {
    c->Close();
    return base::Fail(bytes.error());
  }
  auto resp = proto::ReadResponseHead(*br);
  if (!resp) {
    c->Close();
    return base::Fail(resp.error());
  }
  // The body must be consumed whole: the same reader serves the next answer and has to stand at
  // its first byte.
  if (auto st = proto::ReadResponseBody(*br, *resp, req.Method); !st) {
    c->Close();
    return st;
  }
  // Logged before the status check so that refusals show up too. The answer is parsed once extra
  // because its token and cookie are not in the globals yet and must be handed to redact; a parse
  // error does not matter here.
  if (debugOn()) {
    proto::DTD shown;
    (void)proto::ParseDTD(resp->Body, shown);
    logger::Debugf("{}", redact(utils::RemoveBetween(resp->Body, "<session-token>", "</session-token>"),
                                {shown.SessionToken, proto::FindSetCookie(resp->Header, "webvpn")}));
  }

  if (resp->StatusCode != 200) {
    c->Close();
    return base::Fail(fmt::format("auth error {}", resp->Status));
  }
  auto st = proto::ParseDTD(resp->Body, dtd);
  if (st && dtd.Type == "complete" && dtd.SessionToken.empty()) {
    std::string cookie = proto::FindSetCookie(resp->Header, "webvpn");
    if (!cookie.empty()) WebVpnCookie = std::move(cookie);
  }
  return st;
}

}  // namespace velmo::auth
