/*
 * Answers the requests of one TLS client in turn on a single thread, recording each step as an
 * event or exchange. Serve passes requests to one LoginDialogue until an answer ends the
 * connection or a CONNECT arrives, which tunnelRequest takes over for good. tunnelRequest finds
 * the session by its cookie, takes an address and a device, enters the tunnel in the registry and
 * then blocks in Tunnel::Run. Registry, recorder and counters are borrowed through GatewayEnv, so
 * they must outlive the call.
 */
#include "connection.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "http_exchange.h"
#include "logger/logger.h"
#include "login.h"
#include "mgmt_check.h"
#include "tun_device.h"
#include "tunnel.h"
#include "tunnel_answer.h"
#include "utils/hex.h"

namespace velmo::lab {

namespace {

// Queues of each tunnel's device: VELMO_LAB_TUN_QUEUES (1 to 16), else 1,
// the single-queue device.
size_t tunQueues() {
  // Read once, at the first tunnel; later changes to the environment have no effect. Text without
  // a leading number parses as 0 and so gives 1.
  static const size_t n = [] {
    const char* v = std::getenv("VELMO_LAB_TUN_QUEUES");
    const long q = v == nullptr ? 1 : std::strtol(v, nullptr, 10);
    return q >= 1 && q <= 16 ? static_cast<size_t>(q) : size_t{1};
  }();
  return n;
}

using Clock = TlsConn::Clock;

// A client that connects and then says nothing is let go after this long.
constexpr auto kRequestWait = std::chrono::seconds(60);
constexpr auto kHandshakeWait = std::chrono::seconds(10);

// The value of the cookie named name in a Cookie header ("a=1; webvpn=x").
std::string cookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    size_t start = part.find_first_not_of(' ');
    if (start != std::string::npos) {
      part.erase(0, start);
      size_t eq = part.find('=');
      // In "a=1; webvpn=x" the second part is " webvpn=x"; with its space cut, eq is 6 and "x" is
      // returned. Only the first '=' splits, so a value may itself hold '='.
      if (eq != std::string::npos && part.compare(0, eq, name) == 0 && eq == name.size()) return part.substr(eq + 1);
    }
    pos = end + 1;
  }
  // A missing cookie and an empty one look the same to the caller.
  return {};
}

HttpAnswer plain(int status, const std::string& reason) {
  HttpAnswer a{status, reason, {{"Content-Type", "text/html"}, {"Connection", "close"}}, "", true};
  return a;
}

// Lives for one Serve call. reader_ is bound to the object conn_ points to, so conn_ has to stay
// declared before it; the constructor reads the member, as its parameter has been moved from by
// then.
class Connection {
 public:
  Connection(int id, std::shared_ptr<TlsConn> conn, GatewayEnv env)
      : id_(id), conn_(std::move(conn)), env_(env), reader_(*conn_) {}

  void Serve() {
    if (auto st = conn_->Handshake(Clock::now() + kHandshakeWait); !st) {
      env_.counters.handshakeFailures.fetch_add(1, std::memory_order_relaxed);
      env_.recorder.Event("handshake_failed", {{"conn", id_}, {"error", st.error().text()}});
      return;
    }
    subject_ = conn_->PeerSubject();
    env_.recorder.Event("handshake", {{"conn", id_},
                                      {"peer", conn_->PeerAddress()},
                                      {"protocol", conn_->Protocol()},
                                      {"cipher", conn_->Cipher()},
                                      {"client_subject", subject_}});
    // Stays empty unless the scenario asks for "mgmt"; the lambda holds its own copy of the
    // address.
    PasswordCheck check;
    if (env_.scenario.login.passwordCheck == "mgmt") {
      std::string at = env_.scenario.login.mgmtCheck;
      check = [at](const std::string& user, const std::string& password) { return CheckMgmtToken(at, user, password); };
    }
    // Made once, outside the loop, so that all login requests of the connection meet the same
    // dialogue object.
    LoginDialogue login(env_.scenario, env_.registry, subject_, std::move(check));
    for (;;) {
      // The deadline is set anew for each request, so it limits one wait and not the whole login.
      auto next = reader_.Next(Clock::now() + kRequestWait);
      if (!next) {
        end(next.error().text());
        return;
      }
      if (!*next) {
        end("client closed the connection");
        return;
      }
      HttpRequest& req = **next;
      env_.counters.requests.fetch_add(1, std::memory_order_relaxed);
      if (req.method == "CONNECT") {
        tunnelRequest(req);
        return;
      }
      nlohmann::json note = nlohmann::json::object();
      HttpAnswer answer = login.Handle(req, note);
      // On failure send has already recorded the end, so nothing more is written here.
      if (!send(req, answer, note)) return;
      // Looked at before close, because sendTail records the end of the connection itself.
      if (answer.tail) {
        sendTail(*answer.tail);
        return;
      }
      if (answer.close) {
        end("closed after answer");
        return;
      }
    }
  }

 private:
  // Records the exchange first, so a client test that has read the answer
  // finds the record in place.
  bool send(const HttpRequest& req, const HttpAnswer& answer, nlohmann::json note) {
    // Serialized once, so the record and the client get the same bytes.
    std::string wire = answer.Serialize();
    note["status"] = answer.status;
    env_.recorder.Exchange(id_, req.method, req.target, req.raw, wire, note);
    if (auto st = conn_->Write({reinterpret_cast<const uint8_t*>(wire.data()), wire.size()}); !st) {
      end(st.error().text());
      return false;
    }
    return true;
  }

  // Piece after piece behind an answer, until the client leaves or the
  // tail's time is up; the connection then ends.
  void sendTail(const AnswerTail& tail) {
    // The seconds may be fractional: 1.5 becomes 1500 ms in clock ticks.
    const auto until =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(tail.seconds));
    uint64_t sent = 0;
    std::string why = "tail done";
    while (Clock::now() < until && !conn_->IsShutdown()) {
      if (!tail.piece.empty()) {
        if (auto st = conn_->Write({reinterpret_cast<const uint8_t*>(tail.piece.data()), tail.piece.size()}); !st) {
          why = "tail: " + st.error().text();
          break;
        }
        sent += tail.piece.size();
      }
      // Short naps, so a stopping gateway is not held up by a slow tail.
      for (auto wake = Clock::now() + std::chrono::milliseconds(tail.everyMs);
           Clock::now() < wake && Clock::now() < until && !conn_->IsShutdown();)
        std::this_thread::sleep_for(std::min<Clock::duration>(wake - Clock::now(), std::chrono::milliseconds(50)));
      // With no piece to write and no interval, neither step above would wait, and the loop would
      // spin until its time is up.
      if (tail.piece.empty() && tail.everyMs <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    env_.recorder.Event("tail_end", {{"conn", id_}, {"bytes", sent}, {"reason", why}});
    end(why);
  }

  // Only records the reason; callers must still return themselves.
  void end(const std::string& reason) { env_.recorder.Event("connection_end", {{"conn", id_}, {"reason", reason}}); }

  void tunnelRequest(HttpRequest& req) {
    const TunnelScenario& t = env_.scenario.tunnel;
    nlohmann::json note = nlohmann::json::object();
    if (req.target != "/CSCOSSLC/tunnel") {
      note["outcome"] = "not found";
      send(req, plain(404, "Not Found"), note);
      end("unknown tunnel target");
      return;
    }
    // The cookie is checked before the scenario's own status, so an unknown one gets the reject
    // answer even where the scenario refuses tunnels anyway.
    auto session = env_.registry.Find(cookieValue(req.headers.First("Cookie"), "webvpn"));
    if (!session) {
      note["outcome"] = "unknown cookie";
      send(req, plain(t.rejectStatus, t.rejectReason), note);
      end("tunnel refused: unknown cookie");
      return;
    }
    note["session"] = session->id;
    if (t.status != 200) {
      note["outcome"] = "refused by scenario";
      send(req, plain(t.status, t.reason), note);
      end("tunnel refused by scenario");
      return;
    }

    // A raw answer goes out before an address or device is taken, so there is nothing to give
    // back.
    if (t.answer) {
      note["outcome"] = "raw";
      HttpAnswer raw = RawHttpAnswer(*t.answer);
      if (!send(req, raw, note)) return;
      if (raw.tail) return sendTail(*raw.tail);
      end("raw tunnel answer sent");
      return;
    }

    auto state = std::make_shared<TunnelState>();
    state->id = env_.registry.NextTunnelId();
    state->sessionId = session->id;
    RandomBytes(state->dtlsSessionId);
    // If the header does not decode, the secret keeps its initial value and the tunnel still goes
    // ahead.
    if (auto secret = utils::HexDecode(req.headers.First("X-DTLS-Master-Secret"))) state->masterSecret = *secret;
    state->dtlsCipherSuite = t.dtls.cipherSuite;

    bool pooled = t.address.empty();
    if (pooled) {
      auto addr = env_.registry.AllocateAddress();
      if (!addr) {
        note["outcome"] = addr.error().text();
        send(req, plain(503, "Service Unavailable"), note);
        end(addr.error().text());
        return;
      }
      state->address = *addr;
    } else {
      state->address = t.address;
    }
    // A fixed address from the scenario never came from the registry and is not returned to it.
    // Nothing calls this automatically: a return added below must do so.
    auto release = [&] {
      if (pooled) env_.registry.ReleaseAddress(state->address);
    };

    // Opened before the tunnel answer, while a failure can still be told to the client as a 503.
    auto tun = TunDevice::Open(env_.scenario.pool.gateway, state->address, t.mtu, tunQueues());
    if (!tun) {
      logger::Errorf("tunnel device error: {}", tun.error().text());
      note["outcome"] = "device: " + tun.error().text();
      send(req, plain(503, "Service Unavailable"), note);
      end("tunnel device: " + tun.error().text());
      release();
      return;
    }

    TunnelOffer offer{state->address, utils::HexEncode(state->dtlsSessionId, utils::HexCase::Upper),
                      req.headers.First("X-CSTP-Base-MTU")};
    note["outcome"] = "tunnel";
    note["tunnel"] = state->id;
    note["address"] = state->address;
    note["device"] = tun->name();
    Tunnel tunnel(*conn_, *tun, env_.scenario.data, t.mtu, env_.counters, env_.recorder, *state);
    // Points to an object on this stack. It is set before AddTunnel, so whoever finds the state in
    // the registry also finds the tunnel.
    state->tunnel = &tunnel;
    // Registered before the answer is sent, so a client that acts on the answer at once is already
    // known.
    env_.registry.AddTunnel(state);
    env_.counters.tunnels.fetch_add(1, std::memory_order_relaxed);
    env_.counters.tunnelsActive.fetch_add(1, std::memory_order_relaxed);
    env_.recorder.Event("tunnel_up", {{"conn", id_},
                                      {"tunnel", state->id},
                                      {"session", session->id},
                                      {"address", state->address},
                                      {"device", tun->name()}});
    std::string reason;
    if (send(req, TunnelAnswer(t, offer), note)) {
      // The reader may have taken in bytes behind the CONNECT head; they belong to the tunnel and
      // would be lost if not handed on.
      std::string early = reader_.TakeRest();
      reason = tunnel.Run({reinterpret_cast<const uint8_t*>(early.data()), early.size()});
    } else {
      reason = "tunnel answer not sent";
    }
    // Leaves the registry before the pointer is cleared and the tunnel destroyed. The address goes
    // back later still, so no new tunnel gets it while this one is registered.
    env_.registry.RemoveTunnel(state->id);
    state->tunnel = nullptr;
    env_.counters.tunnelsActive.fetch_sub(1, std::memory_order_relaxed);
    env_.recorder.Event("tunnel_end", {{"conn", id_}, {"tunnel", state->id}, {"reason", reason}});
    // Written after the active count has dropped, so the figures include this tunnel's end.
    env_.recorder.WriteCounters(env_.counters);
    release();
    end(reason);
  }

  int id_;
  std::shared_ptr<TlsConn> conn_;
  GatewayEnv env_;
  RequestReader reader_;
  std::string subject_;
};

}  // namespace

// An exception leaving a thread's function would end the whole process, so standard ones stop here
// and end just this connection. The copied env stays usable after Connection is unwound.
void ServeConnection(int connId, std::shared_ptr<TlsConn> conn, GatewayEnv env) {
  try {
    Connection(connId, std::move(conn), env).Serve();
  } catch (const std::exception& e) {
    logger::Errorf("connection {} error: {}", connId, e.what());
    env.recorder.Event("connection_end", {{"conn", connId}, {"reason", std::string("fault: ") + e.what()}});
  }
}

}  // namespace velmo::lab
