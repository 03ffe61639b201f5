/*
 * Fetches an http or https URL into memory, within a time limit, a body limit and the proxy
 * settings of the environment. HttpGet loops over hops: parseUrl checks the address, proxyFor
 * chooses the proxy, a new client sends the request, and a redirect goes through resolve back to
 * the top. One deadline covers all hops, kept by the socket timeouts, the body callback and a
 * Watchdog thread. A failure is reported in requestError or, once an answer had arrived, in
 * readError. The body may hold a private key, so its buffer is wiped when it is outgrown or given
 * up.
 */
#include "auth/http_get.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/core.h>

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

// A variable set to the empty string counts as unset: with https_proxy empty, HTTPS_PROXY is still
// consulted.
std::string envOf(const char* name, const char* fallback) {
  for (const char* n : {name, fallback})
    if (const char* v = std::getenv(n); v != nullptr && *v != '\0') return v;
  return {};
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

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // The bounds test comes first, so both digits exist before they are read. "%41" gives 4 * 16 +
    // 1 = 65, the letter A; "%4" at the end or "%zz" is kept literally.
    int hi = i + 2 < s.size() && s[i] == '%' ? hexDigit(s[i + 1]) : -1;
    int lo = hi >= 0 ? hexDigit(s[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

struct Proxy {
  HostPort at;
  std::string user, password;
};

bool noProxyFor(const std::string& host) {
  std::string list = envOf("no_proxy", "NO_PROXY");
  std::string h = lower(host);
  in_addr v4;
  // Addresses match only as a whole. Suffix matching would let an entry "0.1" cover 10.0.0.1.
  bool address = h.find(':') != std::string::npos || inet_pton(AF_INET, h.c_str(), &v4) == 1;
  for (size_t at = 0; at <= list.size();) {
    size_t comma = std::min(list.find(',', at), list.size());
    std::string_view entry(list.data() + at, comma - at);
    // After the last entry comma equals the list's size, so this steps past it and ends the loop.
    at = comma + 1;
    while (!entry.empty() && entry.front() == ' ') entry.remove_prefix(1);
    while (!entry.empty() && entry.back() == ' ') entry.remove_suffix(1);
    if (entry == "*") return true;
    // Dropping the dot makes ".example.com" and "example.com" mean the same: the domain itself and
    // the hosts below it.
    if (entry.starts_with('.')) entry.remove_prefix(1);
    if (entry.empty()) continue;
    std::string e = lower(entry);
    // The dot put before the entry keeps "example.com" from matching "badexample.com".
    if (h == e || (!address && h.size() > e.size() && h.ends_with("." + e))) return true;
  }
  return false;
}

// Has three outcomes: an error for a setting it cannot use, nullopt for a direct connection, or
// the proxy.
std::expected<std::optional<Proxy>, std::string> proxyFor(const Url& u) {
  std::string value = u.tls ? envOf("https_proxy", "HTTPS_PROXY") : envOf("http_proxy", "HTTP_PROXY");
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
    p.user = percentDecode(userinfo.substr(0, colon));
    if (colon != std::string_view::npos) p.password = percentDecode(userinfo.substr(colon + 1));
    v.remove_prefix(atSign + 1);
  }
  auto hp = parseHostPort(v, kDefaultProxyPort);
  if (!hp) return std::unexpected("malformed proxy setting");
  p.at = std::move(*hp);
  return p;
}

// The system roots plus the operator's or the lab's CA file.
std::expected<X509_STORE*, std::string> trustStore() {
  // The caller owns the returned store until a client takes it over; the failure paths free it
  // here.
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr || !utils::AddSystemRoots(store)) {
    X509_STORE_free(store);
    ERR_clear_error();
    return std::unexpected("SSLLoadingCerts: cannot load the system roots");
  }
  const char* env = std::getenv("VELMO_CA_FILE");
  const std::string file = env != nullptr ? env : "";
  if (!utils::AddCaFile(store, file)) {
    X509_STORE_free(store);
    return std::unexpected(fmt::format("SSLLoadingCerts: cannot load VELMO_CA_FILE {:?}", file));
  }
  return store;
}

// Ends the request at the deadline wherever it waits: the body callback sees
// only the body, and a server can trickle header lines that each come within
// the read timeout.
class Watchdog {
 public:
  Watchdog(httplib::ClientImpl& client, Clock::time_point deadline)
      : thread_([this, &client, deadline] {
          std::unique_lock lock(mu_);
          // False means the deadline passed with done_ still unset. The predicate also covers a
          // wake-up without cause and a request that finished before the wait began.
          if (!woken_.wait_until(lock, deadline, [this] { return done_; })) client.stop();
        }) {}
  // Joining here means the thread no longer touches the client afterwards, so the watchdog has to
  // be destroyed before the client.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    woken_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable woken_;
  bool done_ = false;  // guarded by mu_
  // Declared last so that the mutex, condition and flag exist before the thread starts to use
  // them.
  std::thread thread_;
};

// Grows the buffer without leaving copies of the bytes in freed memory.
void appendWiped(std::string& to, const char* data, size_t n) {
  if (to.size() + n > to.capacity()) {
    std::string bigger;
    bigger.reserve(std::max(to.capacity() * 2, to.size() + n));
    bigger.assign(to);
    // The old block is wiped before the swap, because bigger then holds it and frees it on leaving
    // the scope. Capacity at least doubles, so many small chunks cause few copies.
    OPENSSL_cleanse(to.data(), to.size());
    to.swap(bigger);
  }
  to.append(data, n);
}

// 304 is left out because it does not send the client to another address.
bool isRedirect(int status) {
  return status == 300 || status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string failure(httplib::Error e, const httplib::ClientImpl& client, const Url& u) {
  std::string why = httplib::to_string(e);
  if (e == httplib::Error::SSLServerVerification) {
    // The cast relies on this error coming only from a TLS client. If the chain itself verified,
    // what remains is a host name that does not match.
    long v = static_cast<const httplib::SSLClient&>(client).get_openssl_verify_result();
    why += v != X509_V_OK ? fmt::format(": {}", X509_verify_cert_error_string(v))
                          : fmt::format(": certificate is not valid for {}", u.at.host);
  }
  return why;
}

// Splits the time left into seconds and microseconds: 1.5 s becomes 1 and 500000. Each timeout
// gets the full remainder, so together they could overrun the deadline; the Watchdog prevents
// that.
void setTimeouts(httplib::ClientImpl& c, Clock::duration left) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  time_t sec = static_cast<time_t>(us / 1000000);
  time_t usec = static_cast<time_t>(us % 1000000);
  c.set_connection_timeout(sec, usec);
  c.set_read_timeout(sec, usec);
  c.set_write_timeout(sec, usec);
}

}  // namespace

HttpGot HttpGet(const std::string& url, const HttpGetLimits& limits) {
  static std::once_flag noSigpipe;  // a peer that closes early must not end the process
  // This changes signal handling for the whole process, not just for this request.
  std::call_once(noSigpipe, [] { std::signal(SIGPIPE, SIG_IGN); });

  HttpGot out;
  // Drops a partly received body and sets one of the two errors, so a failed result carries no
  // data.
  auto fail = [&](bool answered, std::string_view why) {
    OPENSSL_cleanse(out.body.data(), out.body.size());
    out.body.clear();
    (answered ? out.readError : out.requestError) = fmt::format("Get {:?}: {}", url, why);
    return out;
  };
  const auto deadline = Clock::now() + limits.timeout;
  const std::string timedOut = fmt::format("timed out after {} ms", limits.timeout.count());

  auto next = parseUrl(url);
  for (int redirects = 0;; ++redirects) {
    // Only the first URL can fail here; a bad redirect target is caught below, before the loop
    // continues.
    if (!next) return fail(false, next.error());
    const Url u = std::move(*next);
    // Asked again for each hop, since a redirect can change the scheme or the host and with them
    // the proxy that applies.
    auto proxy = proxyFor(u);
    if (!proxy) return fail(false, proxy.error());

    std::unique_ptr<httplib::ClientImpl> client;
    if (u.tls) {
      auto store = trustStore();
      if (!store) return fail(false, store.error());
      auto tls = std::make_unique<httplib::SSLClient>(u.at.host, u.at.port);
      tls->set_ca_cert_store(*store);  // the client owns it from here
      // Without a path of its own the client adds the default paths, the
      // whole system bundle, to that store; the folder is read lazily.
      if (const std::string dir = utils::SystemRootsFolder(); !dir.empty()) tls->set_ca_cert_path("", dir.c_str());
      tls->enable_server_certificate_verification(true);
      client = std::move(tls);
    } else {
      client = std::make_unique<httplib::ClientImpl>(u.at.host, u.at.port);
    }
    if (*proxy) {
      client->set_proxy((*proxy)->at.host, (*proxy)->at.port);
      if (!(*proxy)->user.empty()) client->set_proxy_basic_auth((*proxy)->user, (*proxy)->password);
    }
    // Measured anew for each hop, so redirects use up the same allowance instead of starting a
    // fresh one.
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return fail(false, timedOut);
    setTimeouts(*client, left);
    client->set_follow_location(false);  // followed here, each hop checked
    client->set_url_encode(false);       // parseUrl already made the target safe

    bool answered = false, tooLarge = false, late = false;
    std::optional<std::string> location;
    httplib::ResponseHandler onHead = [&](const httplib::Response& r) {
      if (isRedirect(r.status) && r.has_header("Location")) {
        location = r.get_header_value("Location");
        // Returning false cancels the request, so Get reports an error; location has to be
        // examined before res.
        return false;  // its body is not wanted
      }
      answered = true;
      return true;
    };
    httplib::ContentReceiver onBody = [&](const char* data, size_t n) {
      if (Clock::now() >= deadline) {
        late = true;
        return false;
      }
      // With a limit of 1048576 and 1048000 bytes held, 576 are left, and a chunk of 1000 is
      // refused whole.
      if (n > limits.maxBody - out.body.size()) {  // the body never exceeds maxBody, so this cannot wrap
        tooLarge = true;
        return false;
      }
      appendWiped(out.body, data, n);
      return true;
    };
    // The inner scope ends the watchdog as soon as Get returns, before the flags are read and
    // while the client still exists.
    httplib::Result res = [&] {
      Watchdog watchdog(*client, deadline);
      return client->Get(u.target, onHead, onBody);
    }();

    if (location) {
      // The redirect is an answer: a refusal to follow it is not "no answer".
      if (redirects == kMaxRedirects) return fail(true, fmt::format("stopped after {} redirects", kMaxRedirects));
      next = resolve(u, *location);
      if (!next) return fail(true, next.error());
      continue;
    }
    // Any complete answer that was not followed as a redirect ends here, whatever its status: a
    // 404 page is returned as the body.
    if (res) return out;
    // A stop by the watchdog or a callback shows up in res only as a general library error, so the
    // deadline and size are checked first to name the real cause.
    if (late || Clock::now() >= deadline) return fail(answered, timedOut);
    if (tooLarge) return fail(answered, fmt::format("body larger than {} bytes", limits.maxBody));
    return fail(answered, failure(res.error(), *client, u));
  }
}

}  // namespace velmo::auth
