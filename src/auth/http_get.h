// One plain HTTP(S) GET, for the client's two downloads (the certificate file
// and the public IP information): http and https only, proxy from the
// environment, server certificates checked, redirects followed, the whole
// download bounded in time and size.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace velmo::auth {

struct HttpGetLimits {
  std::chrono::milliseconds timeout;  // the whole download, redirects included
  size_t maxBody;                     // larger bodies are refused
  // An address from outside (the page's gateway record): every address the
  // host resolves to, redirects included, must pass RefusedAddress.
  bool publicOnly = false;
};

// Why the core may not fetch from this address for someone else: loopback
// (the bridge and the file server among it), unspecified, link-local,
// multicast or broadcast, also in IPv4-mapped IPv6 form. None for others.
std::optional<std::string> RefusedAddress(const sockaddr* sa);

// Exactly one of body (on success: whatever the last answer carried, any
// status) or an error text `Get "<url>": <reason>` is meaningful.
struct HttpGot {
  std::string body;
  std::string requestError;  // no answer at all
  std::string readError;     // an answer's headers arrived but its body did not arrive whole
  bool ok() const { return requestError.empty() && readError.empty(); }
};

// Proxy: https_proxy/HTTPS_PROXY for https URLs, http_proxy/HTTP_PROXY for
// http URLs ("[http://][user:password@]host[:port]", port 1080 by default),
// skipped for hosts matched by no_proxy/NO_PROXY (comma-separated host
// suffixes, "*" for all). Server certificates (chain and host name) are
// checked against the system roots plus the file named by VELMO_CA_FILE.
// At most 10 redirects, each to http or https. On failure the partial body
// has been wiped.
HttpGot HttpGet(const std::string& url, const HttpGetLimits& limits);

}  // namespace velmo::auth
