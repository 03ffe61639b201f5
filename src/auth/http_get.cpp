#include "auth/http_get.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "auth/tls_conn.h"
#include "base/env_settings.h"
#include "proto/buf_reader.h"
#include "proto/http.h"
#include "utils/hex.h"
#include "utils/platform.h"
#include "utils/trust_roots.h"

namespace velmo::auth {

namespace {

using Clock = std::chrono::steady_clock;

// Counts redirects followed, so a chain may take up to 11 requests.
constexpr int kMaxRedirects = 10;
// What curl, whose behaviour the proxy settings come from, assumes for a
// proxy named without a port.
constexpr int kDefaultProxyPort = 1080;

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  int port = 0;
};

// "host", "host:port", "[v6]" or "[v6]:port".
std::optional<HostPort> parseHostPort(std::string_view a, int defaultPort) {
  HostPort hp{.host = {}, .port = defaultPort};
  std::string_view rest;
  if (a.starts_with('[')) {
    size_t close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = a.substr(1, close - 1);
    rest = a.substr(close + 1);
  } else {
    // An IPv6 address needs its brackets: a bare "::1" is cut at its first colon, and the rest
    // then fails as a port.
    size_t colon = a.find(':');
    hp.host = a.substr(0, colon);
    if (colon != std::string_view::npos) rest = a.substr(colon);
  }
  if (!rest.empty()) {
    // rest still has its colon, so 2 to 6 characters mean one to five digits. The largest, 99999,
    // fits an int and is refused by the range check below; "host:" with no digits is refused here.
    if (rest.size() < 2 || rest.size() > 6 || rest[0] != ':') return std::nullopt;
    int port = 0;
    for (char c : rest.substr(1)) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    hp.port = port;
  }
  if (hp.host.empty()) return std::nullopt;
  return hp;
}

struct Url {
  bool tls = false;
  HostPort at;
  std::string target;  // path and query, as sent in the request line

  std::string origin() const {
    bool v6 = at.host.find(':') != std::string::npos;
    return fmt::format("{}://{}{}{}:{}", tls ? "https" : "http", v6 ? "[" : "", at.host, v6 ? "]" : "", at.port);
  }
};

std::expected<Url, std::string> parseUrl(std::string_view s) {
  // Nothing that could end the request line or a header gets through.
  if (std::ranges::any_of(s, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return std::unexpected("malformed URL");
  size_t sep = s.find("://");
  if (sep == std::string_view::npos) return std::unexpected("malformed URL");
  std::string scheme = lower(s.substr(0, sep));
  if (scheme != "http" && scheme != "https") return std::unexpected(fmt::format("unsupported protocol {:?}", scheme));
  Url u;
  u.tls = scheme == "https";
  std::string_view rest = s.substr(sep + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::unexpected("credentials in the URL are not supported");
  auto hp = parseHostPort(authority, u.tls ? 443 : 80);
  if (!hp) return std::unexpected("malformed URL");
  u.at = std::move(*hp);
  std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The fragment is for the client alone and is not sent.
  target = target.substr(0, target.find('#'));
  if (!target.starts_with('/')) u.target = "/";
  for (char c : target) {
    auto b = static_cast<unsigned char>(c);
    // Bytes outside ASCII are percent-encoded, so a UTF-8 "é" becomes "%C3%A9". A percent sign
    // already there stays as it is, which avoids encoding twice.
    u.target += b < 0x80 ? std::string(1, c) : fmt::format("%{:02X}", b);
  }
  return u;
}

// A Location header against the URL that answered with it.
std::expected<Url, std::string> resolve(const Url& base, std::string_view loc) {
  // A colon marks a scheme only when no slash, question mark or hash comes before it: "a/b:c" is a
  // relative path.
  size_t colon = loc.find(':');
  bool absolute = colon != std::string_view::npos && colon > 0 &&
                  loc.substr(0, colon).find_first_of("/?#") == std::string_view::npos;
  if (absolute) return parseUrl(loc);
  if (loc.starts_with("//")) return parseUrl(std::string(base.tls ? "https:" : "http:") + std::string(loc));
  // With a base target of "/a/b?x=1", "c" leads to "/a/c", "?y=2" to "/a/b?y=2" and "/d" to "/d".
  std::string path = base.target.substr(0, base.target.find('?'));
  if (loc.starts_with('/'))
    path.clear();
  else if (!loc.starts_with('?'))
    path.erase(path.rfind('/') + 1);
  return parseUrl(base.origin() + path + std::string(loc));
}

struct Proxy {
  HostPort at;
  std::string user, password;
};

bool noProxyFor(const std::string& host) {
  const std::string& list = base::Env().NoProxy;
  std::string h = lower(host);
  in_addr v4;
  bool address = h.find(':') != std::string::npos || inet_pton(AF_INET, h.c_str(), &v4) == 1;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    std::string_view entry(list.data() + at, comma - at);
    at = comma + 1;
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return true;
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    std::string e = lower(entry);
    if (h == e || (!address && h.size() > e.size() && h.ends_with("." + e))) return true;
  }
  return false;
}

std::expected<std::optional<Proxy>, std::string> proxyFor(const Url& u) {
  const std::string& value = u.tls ? base::Env().HttpsProxy : base::Env().HttpProxy;
  if (value.empty() || noProxyFor(u.at.host)) return std::nullopt;
  std::string_view v = value;
  if (size_t sep = v.find("://"); sep != std::string_view::npos) {
    if (lower(v.substr(0, sep)) != "http") return std::unexpected("unsupported proxy scheme");
    v.remove_prefix(sep + 3);
  }
  v = v.substr(0, v.find('/'));
  Proxy p;
  if (size_t atSign = v.rfind('@'); atSign != std::string_view::npos) {
    std::string_view userinfo = v.substr(0, atSign);
    size_t colon = userinfo.find(':');
    p.user = utils::PercentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = utils::PercentDecode(userinfo.substr(colon + 1));
    v.remove_prefix(atSign + 1);
  }
  auto hp = parseHostPort(v, kDefaultProxyPort);
  if (!hp) return std::unexpected("malformed proxy setting");
  p.at = std::move(*hp);
  return p;
}

// The operator's or the lab's CA file, checked before any connection: a
// file that cannot be read is the client's fault, not the server's.
std::expected<std::string, std::string> caFile() {
  const std::string& file = base::Env().CaFile;
  if (file.empty()) return file;
  X509_STORE* store = X509_STORE_new();
  bool ok = store != nullptr && utils::AddCaFile(store, file);
  X509_STORE_free(store);
  ERR_clear_error();
  if (!ok) return std::unexpected(fmt::format("SSLLoadingCerts: cannot load VELMO_CA_FILE {:?}", file));
  return file;
}

int pollTimeout(Clock::time_point deadline) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms <= 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for events on fd until the deadline; false when it passed.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = poll(&p, 1, pollTimeout(deadline));
    if (r > 0) return true;
    if (r == 0 || errno != EINTR) return false;
  }
}

// A plain TCP connection (the http download, and the proxy's leg before TLS),
// every wait bounded by the download's deadline.
class TcpStream final : public proto::Stream {
 public:
  TcpStream(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}
  ~TcpStream() override {
    if (fd_ >= 0) close(fd_);
  }
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  base::Result<size_t> Read(std::span<uint8_t> p) override {
    for (;;) {
      ssize_t n = ::recv(fd_, p.data(), p.size(), MSG_DONTWAIT);
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0) return base::Fail(std::string(proto::kEOF));
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(std::strerror(errno));
      if (!waitFor(fd_, POLLIN, deadline_)) return base::Fail("i/o timeout");
    }
  }
  base::Result<size_t> Write(std::span<const uint8_t> p) override {
    for (size_t off = 0; off < p.size();) {
      ssize_t n = ::send(fd_, p.data() + off, p.size() - off, MSG_DONTWAIT | utils::platform::SendNoSignal());
      if (n > 0) {
        off += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return base::Fail(std::strerror(errno));
      if (!waitFor(fd_, POLLOUT, deadline_)) return base::Fail("i/o timeout");
    }
    return p.size();
  }
  void SetReadDeadline(Clock::time_point t) override { deadline_ = t; }
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  // Hands the socket over (to TLS); this stream no longer closes it.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
  Clock::time_point deadline_;
};

std::string addressText(const sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, buf, sizeof buf);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, buf, sizeof buf);
  return buf;
}

// Looks host up for TCP and hands each address to visit in the resolver's
// order until visit returns false; the resolver's text when the lookup fails.
template <class Visit>
std::expected<void, std::string> forEachAddress(const std::string& host, int port, Visit visit) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res); rc != 0)
    return std::unexpected(gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> held(res, freeaddrinfo);
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next)
    if (!visit(*a)) break;
  return {};
}

// Every address host resolves to, each checked: a name may resolve to a
// public and a loopback address at once.
std::expected<void, std::string> checkResolved(const std::string& host) {
  std::expected<void, std::string> out;
  // A name this host cannot look up is left to the proxy.
  (void)forEachAddress(host, 443, [&](const addrinfo& a) {
    if (auto why = RefusedAddress(a.ai_addr))
      out = std::unexpected(fmt::format("Connection: address {} is refused: {}", addressText(a.ai_addr), *why));
    return out.has_value();
  });
  return out;
}

// A TCP connection to the first address of host that answers; with
// publicOnly, an address RefusedAddress names is never dialled.
std::expected<int, std::string> connectTo(const HostPort& to, Clock::time_point deadline, bool publicOnly) {
  std::string why = "no address";
  int fd = -1;
  auto looked = forEachAddress(to.host, to.port, [&](const addrinfo& a) {
    if (auto refused = publicOnly ? RefusedAddress(a.ai_addr) : std::nullopt) {
      why = fmt::format("address {} is refused: {}", addressText(a.ai_addr), *refused);
      return true;
    }
    int s = utils::platform::OpenSocket(a.ai_family, SOCK_STREAM, 0);
    if (s < 0) {
      why = std::strerror(errno);
      return true;
    }
    int err = 0;
    if (connect(s, a.ai_addr, a.ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        if (!waitFor(s, POLLOUT, deadline)) {
          err = ETIMEDOUT;
        } else {
          socklen_t len = sizeof err;
          getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len);
        }
      }
    }
    if (err != 0) {
      close(s);
      why = std::strerror(err);
      return true;
    }
    fd = s;
    return false;
  });
  if (!looked) return std::unexpected(fmt::format("Connection: lookup {}: {}", to.host, looked.error()));
  if (fd < 0) return std::unexpected(fmt::format("Connection: {}", why));
  return fd;
}

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::string hostHeader(const Url& u) {
  bool v6 = u.at.host.find(':') != std::string::npos;
  std::string h = v6 ? "[" + u.at.host + "]" : u.at.host;
  if (u.at.port != (u.tls ? 443 : 80)) h += fmt::format(":{}", u.at.port);
  return h;
}

// The proxy's credentials, when it has some, in the standard form.
std::string proxyAuthorization(const std::optional<Proxy>& proxy) {
  if (!proxy || proxy->user.empty()) return {};
  std::string pair = proxy->user + ":" + proxy->password;
  std::string line = "Proxy-Authorization: Basic " + base64(pair) + "\r\n";
  OPENSSL_cleanse(pair.data(), pair.size());
  return line;
}

// Names and values here come from parseUrl and parseHostPort, which let no
// blank or control character through: nothing can end a line early.
std::string requestBytes(const Url& u, const std::optional<Proxy>& proxy) {
  // A proxy that forwards plain http wants the whole URL on the request line.
  std::string target = proxy && !u.tls ? u.origin() + u.target : u.target;
  std::string out =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nConnection: close\r\n", target, hostHeader(u));
  if (!u.tls) out += proxyAuthorization(proxy);
  out += "\r\n";
  return out;
}

std::string viaText(const base::Error& e) { return e.text() == proto::kEOF ? "unexpected EOF" : e.text(); }

// What a TLS set-up failure is called: a certificate the check refused, or
// any other failure of the connection.
std::string tlsFailure(const std::string& text, const Url& u) {
  static const std::string verify = "tls: failed to verify certificate: ";
  if (!text.starts_with(verify)) return "SSLConnection: " + text;
  std::string reason = text.substr(verify.size());
  if (reason == X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH) ||
      reason == X509_verify_cert_error_string(X509_V_ERR_IP_ADDRESS_MISMATCH))
    return fmt::format("SSLServerVerification: certificate is not valid for {}", u.at.host);
  return "SSLServerVerification: " + reason;
}

// 304 is left out because it does not send the client to another address.
bool isRedirect(int status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One exchange: connect (through the proxy when there is one), send the
// request, read the head; the body is read by the caller from reader.
struct Exchange {
  std::unique_ptr<TcpStream> tcp;
  std::shared_ptr<TlsConn> tls;
  std::unique_ptr<proto::BufReader> reader;
  ~Exchange() {
    reader.reset();
    if (tls) tls->Close();
  }
};

std::expected<void, std::string> openExchange(Exchange& x, const Url& u, const std::optional<Proxy>& proxy,
                                              const std::string& ca, Clock::time_point deadline, bool publicOnly) {
  // Through a proxy the target is checked as far as this host can resolve it.
  if (publicOnly && proxy) {
    if (auto ok = checkResolved(u.at.host); !ok) return std::unexpected(ok.error());
  }
  auto fd = connectTo(proxy ? proxy->at : u.at, deadline, publicOnly && !proxy);
  if (!fd) return std::unexpected(fd.error());
  x.tcp = std::make_unique<TcpStream>(*fd, deadline);
  if (!u.tls) {
    x.reader = std::make_unique<proto::BufReader>(x.tcp.get());
    return {};
  }
  if (proxy) {
    std::string connect = fmt::format("CONNECT {0} HTTP/1.1\r\nHost: {0}\r\n{1}\r\n",
                                      u.origin().substr(strlen("https://")), proxyAuthorization(proxy));
    auto sent = x.tcp->Write(std::span(reinterpret_cast<const uint8_t*>(connect.data()), connect.size()));
    OPENSSL_cleanse(connect.data(), connect.size());
    if (!sent) return std::unexpected("ProxyConnection: " + viaText(sent.error()));
    // One byte at a time: whatever follows the proxy's answer is the server's.
    proto::BufReader r(x.tcp.get(), 1);
    auto head = proto::ReadResponseHead(r);
    if (!head) return std::unexpected("ProxyConnection: " + viaText(head.error()));
    if (head->StatusCode / 100 != 2) return std::unexpected(fmt::format("ProxyConnection: {}", head->Status));
  }
  const std::string remote = proxy ? u.origin().substr(strlen("https://")) : fmt::format("{}:{}", u.at.host, u.at.port);
  auto conn =
      TlsConn::Over(x.tcp->Release(), remote,
                    {.ServerName = u.at.host, .InsecureSkipVerify = false, .CAFile = ca, .Cert = nullptr}, deadline);
  if (!conn) return std::unexpected(tlsFailure(conn.error().text(), u));
  x.tls = std::move(*conn);
  x.tls->SetReadDeadline(deadline);
  x.reader = std::make_unique<proto::BufReader>(x.tls.get());
  return {};
}

}  // namespace

std::optional<std::string> RefusedAddress(const sockaddr* sa) {
  if (sa->sa_family == AF_INET6) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return "it is a loopback address";
    if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return "it is the unspecified address";
    if (IN6_IS_ADDR_LINKLOCAL(&a6)) return "it is a link-local address";
    if (IN6_IS_ADDR_MULTICAST(&a6)) return "it is a multicast address";
    if (!IN6_IS_ADDR_V4MAPPED(&a6) && !IN6_IS_ADDR_V4COMPAT(&a6)) return std::nullopt;
    // An IPv4 address in IPv6 form is judged as that address.
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    std::memcpy(&v4.sin_addr, a6.s6_addr + 12, 4);
    return RefusedAddress(reinterpret_cast<const sockaddr*>(&v4));
  }
  if (sa->sa_family != AF_INET) return "it is not an internet address";
  const uint32_t a = ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr);
  // 127/8 also holds the bridge and the file server, which listen on loopback only.
  if ((a >> 24) == 127) return "it is a loopback address";
  if ((a >> 24) == 0) return "it is the unspecified address";
  if ((a >> 16) == 0xa9fe) return "it is a link-local address";
  if ((a >> 28) == 0xe) return "it is a multicast address";
  if (a == 0xffffffff) return "it is the broadcast address";
  return std::nullopt;
}

HttpGot HttpGet(const std::string& url, const HttpGetLimits& limits) {
  static std::once_flag noSigpipe;  // a peer that closes early must not end the process
  std::call_once(noSigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  HttpGot out;
  auto fail = [&](bool answered, std::string_view why) {
    OPENSSL_cleanse(out.body.data(), out.body.size());
    out.body.clear();
    (answered ? out.readError : out.requestError) = fmt::format("Get {:?}: {}", url, why);
    return out;
  };
  const auto deadline = Clock::now() + limits.timeout;
  const std::string timedOut = fmt::format("timed out after {} ms", limits.timeout.count());
  auto late = [&] { return Clock::now() >= deadline; };

  auto next = parseUrl(url);
  for (int redirects = 0;; ++redirects) {
    if (!next) return fail(false, next.error());
    const Url u = std::move(*next);
    auto proxy = proxyFor(u);
    if (!proxy) return fail(false, proxy.error());
    std::string ca;
    if (u.tls) {
      auto file = caFile();
      if (!file) return fail(false, file.error());
      ca = std::move(*file);
    }
    if (late()) return fail(false, timedOut);

    Exchange x;
    if (auto opened = openExchange(x, u, *proxy, ca, deadline, limits.publicOnly); !opened)
      return fail(false, late() ? timedOut : opened.error());
    const std::string request = requestBytes(u, *proxy);
    if (auto sent =
            x.reader->stream()->Write(std::span(reinterpret_cast<const uint8_t*>(request.data()), request.size()));
        !sent)
      return fail(false, late() ? timedOut : "Write: " + viaText(sent.error()));
    auto head = proto::ReadResponseHead(*x.reader);
    if (!head) return fail(false, late() ? timedOut : "Read: " + viaText(head.error()));

    if (isRedirect(head->StatusCode) && head->Header.Has("Location")) {
      // The redirect is an answer: a refusal to follow it is not "no answer".
      if (redirects == kMaxRedirects) return fail(true, fmt::format("stopped after {} redirects", kMaxRedirects));
      next = resolve(u, head->Header.First("Location"));
      if (!next) return fail(true, next.error());
      continue;
    }
    // Reserved whole, so the body is never copied to a larger buffer and
    // leaves no copy behind in freed memory.
    head->Body.reserve(limits.maxBody);
    auto st = proto::ReadResponseBody(*x.reader, *head, "GET", limits.maxBody);
    out.body = std::move(head->Body);
    if (st) return out;
    if (late()) return fail(true, timedOut);
    if (st.error().text() == proto::kBodyTooLarge)
      return fail(true, fmt::format("body larger than {} bytes", limits.maxBody));
    return fail(true, "Read: " + viaText(st.error()));
  }
}

}  // namespace velmo::auth
