/*
 * Turns a JSON document into a Scenario by laying the given keys over the defaults, then checks
 * ranges and choices. A Reader handles one JSON object and creates further Readers for nested
 * objects and array elements. The first error found at any depth is passed up to the top Reader
 * and stops further reading there. Unknown keys are looked for only after an object has been read,
 * because the reads themselves record which keys are known.
 */
#include "scenario.h"

#include <set>

#include "utils/hex.h"

namespace velmo::lab {

namespace {

using nlohmann::json;

// Reads the members of one JSON object into fields and remembers which it
// saw, so that done() can reject the rest.
class Reader {
 public:
  Reader(const json& j, std::string where) : j_(j), where_(std::move(where)) {
    // With err_ set from the start, the reads below return at once and done() reports this message
    // instead of walking the members.
    if (!j_.is_object()) err_ = where_ + " must be an object";
  }

  template <class T>
  void get(const char* key, T& out) {
    // An absent key leaves out untouched, which is how the defaults survive. After an error
    // nothing more is read, so the first message is the one kept.
    if (!err_.empty() || !j_.contains(key)) return;
    seen_.insert(key);
    try {
      // Header lists take their own path so that an entry with more or fewer than two elements is
      // refused.
      if constexpr (std::is_same_v<T, HeaderList>) {
        out = headerList(j_.at(key));
      } else {
        out = j_.at(key).get<T>();
      }
    } catch (const std::exception& e) {
      // A value of the wrong type makes the JSON library throw; the message gets the path in
      // front, such as "scenario.tunnel.mtu: ".
      err_ = where_ + "." + key + ": " + e.what();
    }
  }
  template <class T>
  void get(const char* key, std::optional<T>& out) {
    // Null counts as not given: out keeps its value, but the key is still marked as seen, or
    // done() would call it unknown. The plain overload has no such rule, so null for a string
    // member is an error.
    if (!err_.empty() || !j_.contains(key) || j_.at(key).is_null()) {
      if (j_.is_object() && j_.contains(key)) seen_.insert(key);
      return;
    }
    T v{};
    get(key, v);
    // If the conversion failed, out receives a default T, but err_ is set by then and
    // ParseScenario returns the error instead of the scenario.
    out = std::move(v);
  }
  // A nested object, read by f.
  template <class F>
  void object(const char* key, F&& f) {
    if (!err_.empty() || !j_.contains(key)) return;
    seen_.insert(key);
    Reader sub(j_.at(key), where_ + "." + key);
    f(sub);
    // The nested Reader checks its own unknown keys here, after f has asked for all it knows. Its
    // message already holds the full path and is taken over unchanged.
    if (auto e = sub.done(); !e.empty()) err_ = e;
  }
  // An empty object still sets out, to an answer made of the defaults (200 "OK"); only a missing
  // key leaves it unset.
  void raw(const char* key, std::optional<RawAnswer>& out) {
    object(key, [&](Reader& r) { out = r.rawAnswer(); });
  }
  // Each element of the array under key; the first error ends the walk.
  template <class F>
  void elements(const char* key, F&& each) {
    // Unlike object(), this does not call done() on the element's Reader. Each callback has to do
    // so before it stores the element, and must put the error into the outer err_, which ends the
    // loop.
    if (!err_.empty() || !j_.contains(key)) return;
    seen_.insert(key);
    const json& arr = j_.at(key);
    if (!arr.is_array()) {
      err_ = where_ + "." + key + " must be an array";
      return;
    }
    for (size_t i = 0; i < arr.size() && err_.empty(); ++i) {
      // The index goes into the path: a misspelt "statsu" in the second auth answer is reported as
      // scenario.login.auth_answers[1]: unknown key "statsu".
      Reader r(arr[i], where_ + "." + key + "[" + std::to_string(i) + "]");
      each(r);
    }
  }
  void raws(const char* key, std::vector<RawAnswer>& out) {
    elements(key, [&](Reader& r) {
      RawAnswer a = r.rawAnswer();
      if (auto e = r.done(); !e.empty()) return void(err_ = e);
      out.push_back(std::move(a));
    });
  }

  // Leaves done() to the caller: object() calls it for raw(), and raws() calls it itself.
  RawAnswer rawAnswer() {
    RawAnswer a;
    get("status", a.status);
    get("reason", a.reason);
    get("headers", a.headers);
    get("body", a.body);
    get("close", a.close);
    get("head", a.head);
    // The callback runs only if "tail" is present, so a.tail stays unset otherwise. An empty
    // "tail" object gives a tail with the default 30 seconds.
    object("tail", [&](Reader& r) {
      AnswerTail t;
      r.get("piece", t.piece);
      r.get("every_ms", t.everyMs);
      r.get("seconds", t.seconds);
      a.tail = std::move(t);
    });
    return a;
  }

  // Builds each injection's bytes from the decoded hex followed by the given number of zero bytes,
  // so a long frame need not be spelled out in the file.
  void injections(const char* key, std::vector<Injection>& out) {
    elements(key, [&](Reader& r) {
      Injection in;
      std::string hex;
      size_t zeros = 0;
      r.get("after_seconds", in.afterSeconds);
      r.get("hex", hex);
      r.get("zeros", zeros);
      r.get("repeat", in.repeat);
      r.get("close", in.close);
      if (auto e = r.done(); !e.empty()) return void(err_ = e);
      auto bytes = utils::HexDecode(hex);
      // The decoding result is tested first because the size below reads it. A negative "zeros"
      // becomes a huge size_t and fails the 1 MiB limit. The total counts all repeats: 16 bytes of
      // hex and 1008 zeros make 1024 bytes, so a repeat of 262144 is exactly 256 MiB and passes,
      // while 262145 fails.
      if (!bytes || in.repeat < 0 || zeros > 1024 * 1024 ||
          static_cast<uint64_t>(in.repeat) * (bytes->size() + zeros) > 256u << 20) {
        err_ = r.where_ + ": hex must be pairs of hex digits, zeros at most 1 MiB, repeat >= 0, at most 256 MiB in all";
        return;
      }
      in.bytes = std::move(*bytes);
      // resize fills the added elements with zero.
      in.bytes.resize(in.bytes.size() + zeros);
      out.push_back(std::move(in));
    });
    // Stable, so injections for the same moment keep their order in the file: moments 5, 2, 5
    // become 2, then the first 5, then the second.
    std::stable_sort(out.begin(), out.end(),
                     [](const Injection& a, const Injection& b) { return a.afterSeconds < b.afterSeconds; });
  }

  // Call after the last read. An earlier error has to win, since the reads it skipped never marked
  // their keys and valid ones would look unknown.
  std::string done() {
    if (!err_.empty()) return err_;
    for (const auto& [k, v] : j_.items())
      if (!seen_.count(k)) return where_ + ": unknown key \"" + k + "\"";
    return {};
  }

 private:
  static HeaderList headerList(const json& j) {
    HeaderList out;
    for (const auto& line : j) {
      if (!line.is_array() || line.size() != 2) throw std::runtime_error("a header is a [name, value] pair");
      out.emplace_back(line[0].get<std::string>(), line[1].get<std::string>());
    }
    return out;
  }

  // A reference into the caller's document, which must outlive the Reader; nested Readers point
  // into the same tree.
  const json& j_;
  std::string where_;
  std::set<std::string> seen_;
  // Empty means no error so far.
  std::string err_;
};

// Runs on the finished scenario, so it sees defaults and given values alike. Messages name the
// JSON key, and for a wrong choice the value too.
base::Status check(const Scenario& s) {
  static const std::set<std::string> modes{"password", "two-step", "certificate"};
  static const std::set<std::string> deliveries{"body", "cookie", "both", "none"};
  static const std::set<std::string> failures{"login-failed", "error", "status"};
  static const std::set<std::string> certs{"none", "request", "require"};
  static const std::set<std::string> checks{"fixed", "mgmt"};
  if (!checks.count(s.login.passwordCheck)) return base::Fail("login.password_check: " + s.login.passwordCheck);
  if (!modes.count(s.login.mode)) return base::Fail("login.mode: " + s.login.mode);
  if (!deliveries.count(s.login.tokenDelivery)) return base::Fail("login.token_delivery: " + s.login.tokenDelivery);
  if (!failures.count(s.login.failure)) return base::Fail("login.failure: " + s.login.failure);
  if (!certs.count(s.clientCert)) return base::Fail("tls.client_cert: " + s.clientCert);
  if (s.pool.size < 1 || s.pool.size > 250) return base::Fail("pool.size must be 1..250");
  if (s.tunnel.mtu < 576 || s.tunnel.mtu > 9000) return base::Fail("tunnel.mtu must be 576..9000");
  // No tail passes; a tail may last from 0 to 600 seconds, both included.
  auto tails = [](const RawAnswer& a) { return !a.tail || (a.tail->seconds >= 0 && a.tail->seconds <= 600); };
  // Unset answers pass. The loop below then requires the same of every auth answer.
  bool tailsOk = (!s.login.initAnswer || tails(*s.login.initAnswer)) && (!s.tunnel.answer || tails(*s.tunnel.answer));
  for (const auto& a : s.login.authAnswers) tailsOk = tailsOk && tails(a);
  if (!tailsOk) return base::Fail("an answer's tail.seconds must be 0..600");
  if (s.tunnel.dtls.garbageDatagrams < 0 || s.tunnel.dtls.garbageDatagrams > 100000 || s.tunnel.dtls.replayCopies < 0 ||
      s.tunnel.dtls.replayCopies > 100)
    return base::Fail("tunnel.dtls.garbage_datagrams must be 0..100000, replay_copies 0..100");
  return {};
}

}  // namespace

base::Result<Scenario> ParseScenario(const json& j, const std::string& pkiDir) {
  Scenario s;
  // Set before the "tls" object is read, so its keys can override them. A given path replaces the
  // whole default and is not joined to pkiDir.
  s.certFile = pkiDir + "/private/gateway.pem";
  s.keyFile = pkiDir + "/private/gateway.key";
  s.clientCaFile = pkiDir + "/public/ca.pem";

  Reader top(j, "scenario");
  top.get("listen", s.listen);
  top.object("tls", [&](Reader& r) {
    r.get("cert", s.certFile);
    r.get("key", s.keyFile);
    r.get("client_ca", s.clientCaFile);
    r.get("client_cert", s.clientCert);
    r.get("min_version", s.tlsMinVersion);
    r.get("max_version", s.tlsMaxVersion);
  });
  top.object("http", [&](Reader& r) {
    r.get("content_type", s.contentType);
    r.get("extra_headers", s.extraAnswerHeaders);
  });
  top.object("login", [&](Reader& r) {
    LoginScenario& l = s.login;
    r.get("mode", l.mode);
    r.get("users", l.users);
    r.get("password_check", l.passwordCheck);
    r.get("mgmt_check", l.mgmtCheck);
    r.get("form_action", l.formAction);
    // "opaque" groups keys in the JSON only; the values land directly in LoginScenario.
    r.object("opaque", [&](Reader& o) {
      o.get("tunnel_group", l.tunnelGroup);
      o.get("group_alias", l.groupAlias);
      o.get("config_hash", l.configHash);
    });
    r.get("groups", l.groups);
    r.get("message", l.message);
    r.get("password_message", l.passwordMessage);
    r.get("banner", l.banner);
    r.get("token", l.token);
    r.get("token_delivery", l.tokenDelivery);
    r.get("failure", l.failure);
    r.get("failure_status", l.failureStatus);
    r.get("failure_reason", l.failureReason);
    r.get("error_text", l.errorText);
    r.get("error_param1", l.errorParam1);
    r.raw("init_answer", l.initAnswer);
    r.raws("auth_answers", l.authAnswers);
  });
  top.object("tunnel", [&](Reader& r) {
    TunnelScenario& t = s.tunnel;
    r.get("status", t.status);
    r.get("reason", t.reason);
    r.get("reject_status", t.rejectStatus);
    r.get("reject_reason", t.rejectReason);
    r.get("address", t.address);
    r.get("netmask", t.netmask);
    r.get("mtu", t.mtu);
    // A given list replaces the default and is not appended to it: "dns": [] leaves no server at
    // all, not 198.19.0.53. The split lists work the same way.
    r.get("dns", t.dns);
    r.get("default_domain", t.defaultDomain);
    r.get("split_include", t.splitInclude);
    r.get("split_exclude", t.splitExclude);
    r.get("dpd", t.dpd);
    r.get("keepalive", t.keepalive);
    r.get("idle_timeout", t.idleTimeout);
    r.get("include_domains", t.includeDomains);
    r.get("exclude_domains", t.excludeDomains);
    r.get("post_auth_xml", t.postAuthXml);
    r.object("dtls", [&](Reader& d) {
      d.get("offer", t.dtls.offer);
      d.get("port", t.dtls.port);
      d.get("dpd", t.dtls.dpd);
      d.get("keepalive", t.dtls.keepalive);
      d.get("cipher_suite", t.dtls.cipherSuite);
      d.get("id_header", t.dtls.idHeader);
      d.get("ignore", t.dtls.ignore);
      d.get("full_handshake", t.dtls.fullHandshake);
      d.get("no_renegotiation_extension", t.dtls.noRenegotiationExtension);
      d.get("openssl_records", t.dtls.opensslRecords);
      d.get("drop", t.dtls.drop);
      d.get("answer_dpd", t.dtls.answerDpd);
      d.get("disconnect_after_packets", t.dtls.disconnectAfterPackets);
      d.get("disconnect_after_seconds", t.dtls.disconnectAfterSeconds);
      d.get("silent_after_seconds", t.dtls.silentAfterSeconds);
      d.get("garbage_after_seconds", t.dtls.garbageAfterSeconds);
      d.get("garbage_datagrams", t.dtls.garbageDatagrams);
      d.get("replay_after_seconds", t.dtls.replayAfterSeconds);
      d.get("replay_copies", t.dtls.replayCopies);
    });
    r.get("omit_headers", t.omitHeaders);
    r.get("extra_headers", t.extraHeaders);
    // An optional list, so an empty one differs from none: [] sets it, while null or no key leaves
    // it unset.
    r.get("headers", t.headers);
    r.raw("answer", t.answer);
  });
  top.object("data", [&](Reader& r) {
    DataScenario& d = s.data;
    r.get("dpd_interval", d.dpdInterval);
    r.get("answer_dpd", d.answerDpd);
    r.get("coalesce", d.coalesce);
    r.get("frames_per_record", d.framesPerRecord);
    r.get("split_frames", d.splitFrames);
    r.get("silent_after_seconds", d.silentAfterSeconds);
    r.get("silent_after_frames", d.silentAfterFrames);
    r.get("drop_after_seconds", d.dropAfterSeconds);
    r.get("drop_after_frames", d.dropAfterFrames);
    r.get("disconnect_after_seconds", d.disconnectAfterSeconds);
    r.get("stray_ipv6", d.strayIpv6);
    r.get("record_frames", d.recordFrames);
    r.injections("inject", d.inject);
  });
  top.object("pool", [&](Reader& r) {
    r.get("gateway", s.pool.gateway);
    r.get("first", s.pool.first);
    r.get("size", s.pool.size);
  });
  // Before check(), because after a reading error s is only partly filled and a range message
  // could hide the real cause.
  if (auto e = top.done(); !e.empty()) return base::Fail(e);
  if (auto st = check(s); !st) return base::Fail(st.error());
  return s;
}

}  // namespace velmo::lab
