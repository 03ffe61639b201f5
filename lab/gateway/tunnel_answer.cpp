/*
 * Builds the reply in memory from a scenario and the values of the tunnel being opened. A header
 * list given by the scenario replaces the built-in table outright. Otherwise the table is filled
 * in a fixed order, then names are omitted, then extra headers are appended. Placeholders are
 * expanded only in the scenario's explicit and extra header values.
 */
#include "tunnel_answer.h"

#include <algorithm>

namespace velmo::lab {

namespace {

// The search resumes behind the inserted text, so a value that itself holds the placeholder can't
// loop. In "ip={address}" the match is at 3, and an 8-character address moves the next search to
// 11.
std::string expand(std::string s, const TunnelOffer& o) {
  auto rep = [&](const std::string& from, const std::string& to) {
    for (size_t p = 0; (p = s.find(from, p)) != std::string::npos; p += to.size()) s.replace(p, from.size(), to);
  };
  rep("{address}", o.address);
  rep("{session_id}", o.dtlsSessionId);
  return s;
}

}  // namespace

std::string PostAuthXml(const std::string& includeDomains, const std::string& excludeDomains) {
  // TunnelAnswer leaves the header out when this returns an empty string.
  if (includeDomains.empty() && excludeDomains.empty()) return {};
  // One line, as it must fit a header; the lists in CDATA as gateways send them.
  std::string attrs;
  if (!includeDomains.empty())
    attrs += "<dynamic-split-include-domains><![CDATA[" + includeDomains + "]]></dynamic-split-include-domains>";
  if (!excludeDomains.empty())
    attrs += "<dynamic-split-exclude-domains><![CDATA[" + excludeDomains + "]]></dynamic-split-exclude-domains>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<config-auth client=\"vpn\" type=\"complete\" aggregate-auth-version=\"2\">"
         "<config client=\"vpn\" type=\"private\"><opaque is-for=\"vpn-client\"><custom-attr>" +
         attrs + "</custom-attr></opaque></config></config-auth>";
}

HttpAnswer TunnelAnswer(const TunnelScenario& t, const TunnelOffer& o) {
  HttpAnswer a;
  a.status = t.status;
  a.reason = t.reason;
  a.contentLength = false;

  // A list that is set but empty still wins and gives an answer without headers. The omit and
  // extra lists are not applied on this path.
  if (t.headers) {
    for (const auto& [n, v] : *t.headers) a.headers.emplace_back(n, expand(v, o));
    return a;
  }

  HeaderList& h = a.headers;
  auto add = [&](const std::string& n, const std::string& v) { h.emplace_back(n, v); };
  auto num = [&](const std::string& n, int v) { h.emplace_back(n, std::to_string(v)); };
  add("X-CSTP-Version", "1");
  add("X-CSTP-Server-Name", "velmo-gateway");
  add("X-CSTP-Address", o.address);
  add("X-CSTP-Netmask", t.netmask);
  // Each server gets its own header line, in scenario order; the split routes below repeat their
  // names in the same way.
  for (const auto& d : t.dns) add("X-CSTP-DNS", d);
  add("X-CSTP-Lease-Duration", "1209600");
  add("X-CSTP-Session-Timeout", "none");
  num("X-CSTP-Idle-Timeout", t.idleTimeout);
  num("X-CSTP-Disconnected-Timeout", t.idleTimeout);
  if (!t.defaultDomain.empty()) add("X-CSTP-Default-Domain", t.defaultDomain);
  for (const auto& r : t.splitInclude) add("X-CSTP-Split-Include", r);
  for (const auto& r : t.splitExclude) add("X-CSTP-Split-Exclude", r);
  add("X-CSTP-Keep", "true");
  add("X-CSTP-Tunnel-All-DNS", "false");
  add("X-CSTP-Rekey-Time", "172800");
  add("X-CSTP-Rekey-Method", "new-tunnel");
  num("X-CSTP-DPD", t.dpd);
  num("X-CSTP-Keepalive", t.keepalive);
  add("X-CSTP-MSIE-Proxy-Lockdown", "true");
  add("X-CSTP-Smartcard-Removal-Disconnect", "true");
  if (t.dtls.offer) {
    add(t.dtls.idHeader, o.dtlsSessionId);
    num("X-DTLS-Port", t.dtls.port);
    num("X-DTLS-Keepalive", t.dtls.keepalive);
    num("X-DTLS-DPD", t.dtls.dpd);
    add("X-DTLS-Rekey-Time", "172800");
    add("X-DTLS-Rekey-Method", "new-tunnel");
    add("X-DTLS12-CipherSuite", t.dtls.cipherSuite);
    num("X-DTLS-MTU", t.mtu);
  }
  num("X-CSTP-MTU", t.mtu);
  add("X-CSTP-Base-MTU", o.baseMtu.empty() ? "1333" : o.baseMtu);
  // XML written out in the scenario takes precedence, and the domain lists are then ignored.
  std::string xml = t.postAuthXml.empty() ? PostAuthXml(t.includeDomains, t.excludeDomains) : t.postAuthXml;
  if (!xml.empty()) add("X-CSTP-Post-Auth-XML", xml);

  // Names match without regard to case, and every line of that name goes, so omitting X-CSTP-DNS
  // drops all servers. This must run before the extras are added: a scenario can then replace a
  // default by omitting it and supplying its own line.
  std::erase_if(h, [&](const auto& line) {
    return std::any_of(t.omitHeaders.begin(), t.omitHeaders.end(),
                       [&](const std::string& n) { return proto::HttpHeaders::equalFold(n, line.first); });
  });
  for (const auto& [n, v] : t.extraHeaders) h.emplace_back(n, expand(v, o));
  return a;
}

}  // namespace velmo::lab
