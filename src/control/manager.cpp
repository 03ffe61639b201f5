#include "control/manager.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stop_token>
#include <thread>

#include "auth/login.h"
#include "auth/profile.h"
#include "logger/logger.h"
#include "session/session.h"
#include "vpn/tunnel.h"
#include "vpnc/gateway_discovery.h"
#include "vpnc/vpnc.h"

namespace velmo::control {

namespace {

std::mutex senderMu;
MessageSender sender;  // guarded by senderMu

std::mutex stateMu;
DeviceReq connectinfo;              // guarded by stateMu
std::string serverState = "state";  // guarded by stateMu
AddressProbe addressProbe;          // guarded by stateMu

std::atomic<int64_t> profileId{0};

// One attempt at a time.
std::mutex attemptMu;

std::mutex cancelMu;
std::condition_variable_any cancelCv;
// Moved by every DisConnect; an attempt that sees it move was cancelled.
uint64_t disconnectGen = 0;   // guarded by cancelMu
bool attemptRunning = false;  // guarded by cancelMu

uint64_t currentGen() {
  std::lock_guard lock(cancelMu);
  return disconnectGen;
}
bool cancelled(uint64_t gen) { return currentGen() != gen; }

// A cancelled attempt may be inside a dial when the mark comes: CloseConn
// then finds nothing, and the connection the dial hands over would wait on
// a silent gateway for ever. So until the attempt ends, whatever connection
// it holds is closed again.
void closeWhileCancelled(std::stop_token stop, uint64_t gen) {
  using namespace std::chrono_literals;
  std::unique_lock lock(cancelMu);
  if (!cancelCv.wait(lock, stop, [gen] { return disconnectGen != gen; })) return;
  while (!stop.stop_requested()) {
    lock.unlock();
    auth::CloseConn();
    lock.lock();
    cancelCv.wait_for(lock, stop, 20ms, [] { return false; });
  }
}

// The attempt lock for the length of one attempt, and its cancellation watcher.
struct AttemptScope {
  std::unique_lock<std::mutex> lock{attemptMu};
  std::jthread watcher;
  explicit AttemptScope(uint64_t gen) {
    {
      std::lock_guard l(cancelMu);
      attemptRunning = true;
    }
    watcher = std::jthread(closeWhileCancelled, gen);
  }
  ~AttemptScope() {
    watcher.request_stop();
    watcher.join();
    std::lock_guard l(cancelMu);
    attemptRunning = false;
  }
  AttemptScope(const AttemptScope&) = delete;
  AttemptScope& operator=(const AttemptScope&) = delete;
};

// How long a disconnect, a close or a reconnect waits for the host to be
// restored (routes, DNS, the interface gone). Restores run on vpnc's own tasks,
// once per tunnel; past this the answer comes and the restore goes on there.
constexpr auto kTeardownWait = std::chrono::seconds(4);

// Routes, DNS and the tunnel's tasks. No lock of ours is held across the
// route commands: the restore is vpnc's, once per tunnel, and Close is
// once-guarded, so a DisConnect and a reconnect may both come for it.
// userRequest: the user's disconnect, which tells the gateway so it frees
// the session at once; a reconnect's teardown keeps the gateway's session.
bool takeDown(const std::shared_ptr<session::ConnSession>& cs, bool userRequest = false) {
  if (!cs || session::Sess.CSess() != cs) return false;
  auto deadline = std::chrono::steady_clock::now() + kTeardownWait;
  if (!vpnc::RestoreTunnel(*cs, kTeardownWait)) logger::Warn("host changes still being restored");
  if (userRequest) {
    cs->Disconnect();
  } else {
    cs->Close();
  }
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  (void)vpnc::SettleClosedTunnels(std::max(left, std::chrono::milliseconds(0)));
  return true;
}

std::string probeAddress() {
  AddressProbe p;
  {
    std::lock_guard lock(stateMu);
    p = addressProbe;
  }
  if (p) return p();
  auto g = vpnc::DiscoverGateway();
  return g ? g->interfaceIp4 : std::string();
}

// DisConnect's steps. cancel: the user's request, which also ends a running
// attempt; the teardowns inside reconnect and the loop cancel nothing.
void disconnect(bool cancel) {
  logger::Info("DisConnect");
  session::Sess.ActiveClose = true;
  bool endedAttempt = false;
  if (cancel) {
    std::lock_guard lock(cancelMu);
    disconnectGen++;
    endedAttempt = attemptRunning;
    cancelCv.notify_all();
  }
  // Fails the blocking read of a running attempt; the attempt then ends.
  if (endedAttempt) auth::CloseConn();
  bool hadTunnel = false;
  if (auto cs = session::Sess.CSess()) {
    logger::Info("DisConnecting");
    hadTunnel = takeDown(cs, cancel);
  } else {
    // A tunnel that ended by itself may still be restoring its host changes.
    (void)vpnc::SettleClosedTunnels(kTeardownWait);
  }
  // Without a tunnel or a cancelled attempt the record stays, so a bare
  // "connect" after a failed one retries it.
  if (hadTunnel || endedAttempt) SetConnectInfoRecord(DeviceReq{});
  logger::Info("DisConnected");
}

base::Status localInterface() {
  if (auth::Prof.Initialized) return {};
  return vpnc::GetLocalInterface();
}

// After a tunnel came up: if the user disconnected meanwhile, take it down.
base::Status keepUnlessCancelled(uint64_t gen) {
  if (!cancelled(gen)) return {};
  takeDown(session::Sess.CSess());
  return base::Fail("connection cancelled");
}

// *step: where a failure met the attempt, for its kind.
base::Status connectLocked(DeviceReq& dev, uint64_t gen, ConnectStep* step) {
  auth::Prof.Id = static_cast<int>(dev.Id);
  profileId = dev.Id;
  auth::Prof.P12 = dev.CaPath;
  auth::Prof.HostWithPort = dev.IpPort;
  auth::Prof.AuthPath = "/auth";
  auth::Prof.Username = dev.Username;
  auth::Prof.Password = dev.Password;
  *step = ConnectStep::LocalInterface;
  if (auto st = localInterface(); !st) return st;
  if (cancelled(gen)) return base::Fail("connection cancelled");
  *step = ConnectStep::Init;
  if (auto st = auth::InitAuth(); !st) {
    logger::Errorf("error initauth:{}", st.error().text());
    return st;
  }
  if (cancelled(gen)) return base::Fail("connection cancelled");
  *step = ConnectStep::Password;
  if (auto st = auth::PasswordAuth(); !st) {
    logger::Errorf("error password:{}", st.error().text());
    return st;
  }
  if (cancelled(gen)) return base::Fail("connection cancelled");
  *step = ConnectStep::Tunnel;
  if (auto st = vpn::SetupTunnel(); !st) {
    logger::Errorf("err tun:{}", st.error().text());
    return st;
  }
  if (auto st = keepUnlessCancelled(gen); !st) return st;
  dev.Connected = 1;
  return {};
}

base::Status setupTunnelLocked(bool reconnect, uint64_t gen) {
  if (reconnect)
    if (auto st = localInterface(); !st) return st;
  if (auto st = vpn::SetupTunnel(); !st) return st;
  return keepUnlessCancelled(gen);
}

// The record of a successful attempt, unless a DisConnect marked it since:
// that DisConnect clears the record, and storing it after would bring the
// gateway choice back.
bool storeUnlessCancelled(const DeviceReq& dev, uint64_t gen) {
  std::lock_guard state(stateMu);
  std::lock_guard cancel(cancelMu);
  if (disconnectGen != gen) return false;
  connectinfo = dev;
  return true;
}

void sendServerErr() { SendMessage("server_err", nlohmann::json{{"code", 0}}); }

// Set once a reconnection that gave up has told the window, so the lost
// tunnel the loop then finds is not told a second time; a tunnel up again clears it.
std::atomic<bool> endReported{false};

void sendTunnelEnded(const DeviceReq& gateway, const std::string& reason, ErrorKind kind, bool reconnect) {
  auto payload = TunnelEndedJson(gateway, reason, kind, reconnect);
  // Name and reason come from the management server and the gateway: fields,
  // so the log escapes them.
  logger::Info("tunnel ended", {{"gateway", payload["gateway"]},
                                {"reason", reason},
                                {"kind", std::string(KindName(kind))},
                                {"reconnect", reconnect}});
  SendMessage("tunnel.ended", payload);
}

}  // namespace

void SetMessageSender(MessageSender s) {
  std::lock_guard lock(senderMu);
  sender = std::move(s);
}

void SendMessage(std::string_view name, const nlohmann::json& payload) {
  MessageSender s;
  {
    std::lock_guard lock(senderMu);
    s = sender;
  }
  if (s) s(name, payload);
}

DeviceReq ConnectInfoRecord() {
  std::lock_guard lock(stateMu);
  return connectinfo;
}
void SetConnectInfoRecord(const DeviceReq& r) {
  std::lock_guard lock(stateMu);
  connectinfo = r;
}
std::string ServerState() {
  std::lock_guard lock(stateMu);
  return serverState;
}
void SetServerState(std::string s) {
  // A tunnel the user just brought up has not ended yet, even when it ends
  // before the loop's next pass has seen it.
  if (s == "online") endReported = false;
  std::lock_guard lock(stateMu);
  serverState = std::move(s);
}
int64_t ProfileId() { return profileId.load(); }

void SetAddressProbe(AddressProbe p) {
  std::lock_guard lock(stateMu);
  addressProbe = std::move(p);
}

nlohmann::ordered_json ConnectInfoJson(int64_t id, const nlohmann::json* tunnel) {
  nlohmann::ordered_json j;
  j["id"] = id;
  if (tunnel != nullptr)
    for (auto it = tunnel->begin(); it != tunnel->end(); ++it) j[it.key()] = it.value();
  return j;
}

nlohmann::ordered_json TunnelEndedJson(const DeviceReq& gateway, const std::string& reason, ErrorKind kind,
                                       bool reconnect) {
  nlohmann::ordered_json j;
  j["gateway"] = !gateway.DeviceName.empty() ? gateway.DeviceName : gateway.IpPort;
  j["reason"] = reason;
  j["kind"] = KindName(kind);
  j["reconnect"] = reconnect;
  return j;
}

base::Status Connect(DeviceReq& dev, bool* alreadyUp, ErrorKind* kind) {
  uint64_t gen = currentGen();
  AttemptScope scope(gen);
  auto failed = [&](base::Status st, ConnectStep step) {
    // Whatever the cut connection said, a user's disconnect ended it.
    if (kind != nullptr) *kind = cancelled(gen) ? ErrorKind::Cancelled : ClassifyError(step, st.error().text());
    return st;
  };
  // A disconnect that came while this attempt waited for the lock cancels it.
  if (cancelled(gen)) return failed(base::Fail("connection cancelled"), ConnectStep::Init);
  // A second "connect" (another page, a double click) waited for the first;
  // a new login now would close the connection that carries its tunnel.
  if (session::Sess.CSess()) {
    if (alreadyUp != nullptr) *alreadyUp = true;
    return {};
  }
  ConnectStep step = ConnectStep::Init;
  if (auto st = connectLocked(dev, gen, &step); !st) return failed(st, step);
  if (!storeUnlessCancelled(dev, gen)) {
    takeDown(session::Sess.CSess());
    return failed(base::Fail("connection cancelled"), step);
  }
  return {};
}

base::Status SetupTunnel(bool reconnect) {
  uint64_t gen = currentGen();
  AttemptScope scope(gen);
  return setupTunnelLocked(reconnect, gen);
}

void DisConnect() { disconnect(true); }

void DisConnectAfterFailedConnect() {
  // The attempt has undone its own tunnel already; a tunnel or an attempt
  // there now (a reconnect that waited for the lock) is not the user's to end.
  logger::Info("DisConnect");
  logger::Info("DisConnected");
}

void monitor() {
  auto closed = session::Sess.CloseChan();
  if (!closed) return;
  std::thread([closed] {
    closed->Wait();
    // A DisConnect here would find no tunnel of its own; it must not take
    // down or cancel one that came since, so only its lines remain.
    if (session::Sess.ActiveClose) {
      logger::Info("DisConnect");
      logger::Info("DisConnected");
    }
  }).detach();
}

void reconnect() {
  if (ConnectInfoRecord().Id == 0) return;
  uint64_t gen = currentGen();
  AttemptScope scope(gen);
  if (cancelled(gen) || ConnectInfoRecord().Id == 0) return;
  // A tunnel still current was made from the address that has just gone:
  // its connection is dead, and a tunnel request written into it would land
  // in the middle of its data stream. One made from the present address (an
  // attempt that finished while this one waited) is kept.
  if (auto cs = session::Sess.CSess()) {
    if (cs->Granted.LocalAddress == probeAddress()) return;
    session::Sess.ActiveClose = true;  // its tasks leave the routes to us
    takeDown(cs);
    auth::CloseConn();
  }
  auto lastChance = [&](const char* failLine) {
    DeviceReq dev = ConnectInfoRecord();
    if (dev.Id == 0 || cancelled(gen)) return;
    ConnectStep step = ConnectStep::Init;
    auto st = connectLocked(dev, gen, &step);
    if (st) {
      if (!storeUnlessCancelled(dev, gen)) takeDown(session::Sess.CSess());
      return;
    }
    logger::Info(failLine);
    disconnect(false);
    if (cancelled(gen)) return;
    endReported = true;
    sendTunnelEnded(dev, st.error().text(), ClassifyError(step, st.error().text()), true);
    sendServerErr();
  };
  try {
    logger::Info("reconnect in");
    auto st = setupTunnelLocked(true, gen);
    if (st) return;
    logger::Errorf("reconnect info err:{}", st.error().text());
    logger::Info("reconnect err connect ...");
    if (cancelled(gen)) return;
    if (auto init = auth::InitConn(); !init) {
      logger::Info("链接初始化失败");
      disconnect(false);
    }
    if (cancelled(gen)) return;
    if (setupTunnelLocked(true, gen)) return;
    lastChance("第二次重连connect err connect ...");
  } catch (const std::exception& e) {
    logger::Errorf("reconnect err:{}", e.what());
    lastChance("第三次重连connect err connect ...");
  }
}

namespace {

bool attemptUnderWay() {
  std::lock_guard lock(cancelMu);
  return attemptRunning;
}

void runLoop(const sync::CloseSignal& stop) {
  std::string ip = probeAddress();
  std::string vpnip;
  // A tunnel was current in the last pass and no attempt was setting one up:
  // if it is gone in this one and nobody of ours took it down, it ended by itself.
  bool seenUp = false;
  using namespace std::chrono_literals;
  while (!stop.WaitFor(1s)) {
    if (auto cs = session::Sess.CSess()) {
      vpnip = cs->Granted.VPNAddress;
      endReported = false;
      seenUp = !attemptUnderWay();
      nlohmann::json tunnel = cs->ToJson();
      SendMessage("connect.info", ConnectInfoJson(ProfileId(), &tunnel));
    } else if (std::unique_lock attempt(attemptMu, std::try_to_lock); attempt.owns_lock() && !session::Sess.CSess() &&
                                                                      !ip.empty() && ConnectInfoRecord().Id != 0 &&
                                                                      ServerState() == "online") {
      // Judged only while no attempt runs: a login under way has no tunnel yet.
      if (!endReported.exchange(true)) {
        const std::string reason = session::Sess.LastEndReason();
        sendTunnelEnded(ConnectInfoRecord(), reason, ClassifyError(ConnectStep::Running, reason), false);
      }
      SendMessage("connect.error", ConnectInfoJson(-1, nullptr));
      disconnect(false);
      SetServerState("offline");
      seenUp = false;
    } else {
      // Not the user's "online" tunnel (one a reconnection restored), or no
      // local address: no "connect.error" then, but the window is still told.
      // DisConnect and our own teardowns set ActiveClose first.
      if (seenUp && attempt.owns_lock() && !session::Sess.ActiveClose && ConnectInfoRecord().Id != 0 &&
          !endReported.exchange(true)) {
        const std::string reason = session::Sess.LastEndReason();
        sendTunnelEnded(ConnectInfoRecord(), reason, ClassifyError(ConnectStep::Running, reason), false);
      }
      seenUp = false;
      SendMessage("connect.info", ConnectInfoJson(0, nullptr));
    }
    std::string newip = probeAddress();
    if (newip.empty()) ip.clear();
    logger::Debugf("IP：{} newIp：{}", ip, newip);
    if (ip.empty() && !newip.empty()) {
      if (stop.WaitFor(1s)) return;
      reconnect();
      ip = newip;
    } else if (!ip.empty() && ip != newip) {
      if (newip != vpnip) {
        if (stop.WaitFor(1s)) return;
        reconnect();
      }
      ip = newip;
    }
  }
}

}  // namespace

void Loop(const sync::CloseSignal& stop) {
  // A fault in one pass (a gateway value, a sender) must not end the status
  // reports, nor the process: it is logged and the loop starts again.
  while (!stop.Fired()) {
    try {
      runLoop(stop);
      return;
    } catch (const std::exception& e) {
      logger::Errorf("loop error:{}", e.what());
    } catch (...) {
      logger::Error("loop error:unknown");
    }
    if (stop.WaitFor(std::chrono::seconds(1))) return;
  }
}

}  // namespace velmo::control
