/*
 * Runs the VPN connection's life: connecting, disconnecting, and reconnecting when the machine's
 * address changes. Attempts to bring up a tunnel are serialized by attemptMu, while a disconnect
 * takes no such lock and cancels a running attempt by moving disconnectGen. Loop polls once a
 * second, reports the state through the installed message sender and starts reconnects. The
 * connection record, server state and address probe share stateMu; the sender has its own mutex.
 */
#include "window/manager.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include "auth/login.h"
#include "auth/profile.h"
#include "logger/logger.h"
#include "session/session.h"
#include "vpn/tunnel.h"
#include "vpnc/vpnc.h"
#include "vpnc/gateway_discovery.h"

namespace velmo::window {

namespace {

std::mutex senderMu;
MessageSender sender;  // guarded by senderMu

std::mutex stateMu;
DeviceReq connectinfo;             // guarded by stateMu
std::string serverState = "state";  // guarded by stateMu
AddressProbe addressProbe;          // guarded by stateMu

std::atomic<int64_t> profileId{0};

// One attempt at a time.
std::mutex attemptMu;
std::atomic<bool> attemptRunning{false};
// Moved by every DisConnect; an attempt that sees it move was cancelled.
std::atomic<uint64_t> disconnectGen{0};

// The lock member is initialized before the constructor body runs, so an attempt still waiting for
// its turn does not set attemptRunning.
struct AttemptScope {
  std::unique_lock<std::mutex> lock{attemptMu};
  AttemptScope() { attemptRunning = true; }
  ~AttemptScope() { attemptRunning = false; }
};

// The probe is copied under the lock and called after its release, so a slow probe doesn't hold up
// users of stateMu. Without a probe, gateway discovery supplies the address, and an empty string
// means none was found.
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

base::Status localInterface() {
  if (auth::Prof.Initialized) return {};
  return vpnc::GetLocalInterface();
}

// After a tunnel came up: if the user disconnected meanwhile, take it down.
base::Status keepUnlessCancelled(uint64_t gen) {
  // A disconnect during SetupTunnel may have run before there was a session to close. If gen was 3
  // at the start and is now 4, the new tunnel is closed here and the attempt fails.
  if (disconnectGen.load() == gen) return {};
  if (auto cs = session::Sess.CSess()) {
    vpnc::ResetRoutes(*cs);
    cs->Close();
  }
  return base::Fail("connection cancelled");
}

// The caller must hold attemptMu, since this rewrites the shared auth::Prof. The generation is
// compared again between the steps, so a cancelled attempt stops before starting the next one.
// dev.Connected is set only once the tunnel is up and was not cancelled.
base::Status connectLocked(DeviceReq& dev, uint64_t gen) {
  auth::Prof.Id = static_cast<int>(dev.Id);
  profileId = dev.Id;
  auth::Prof.P12 = dev.CaPath;
  auth::Prof.HostWithPort = dev.IpPort;
  auth::Prof.AuthPath = "/auth";
  auth::Prof.Username = dev.Username;
  auth::Prof.Password = dev.Password;
  if (auto st = localInterface(); !st) return st;
  if (disconnectGen.load() != gen) return base::Fail("connection cancelled");
  if (auto st = auth::InitAuth(); !st) {
    logger::Errorf("error initauth:{}", st.error().text());
    return st;
  }
  if (disconnectGen.load() != gen) return base::Fail("connection cancelled");
  if (auto st = auth::PasswordAuth(); !st) {
    logger::Errorf("error password:{}", st.error().text());
    return st;
  }
  if (disconnectGen.load() != gen) return base::Fail("connection cancelled");
  if (auto st = vpn::SetupTunnel(); !st) {
    logger::Errorf("err tun:{}", st.error().text());
    return st;
  }
  if (auto st = keepUnlessCancelled(gen); !st) return st;
  dev.Connected = 1;
  return {};
}

// Goes straight to the tunnel without logging in again. A reconnect refreshes the local interface
// first, because the address may have changed.
base::Status setupTunnelLocked(bool reconnect, uint64_t gen) {
  if (reconnect)
    if (auto st = localInterface(); !st) return st;
  if (auto st = vpn::SetupTunnel(); !st) return st;
  return keepUnlessCancelled(gen);
}

void sendServerErr() { SendMessage("server_err", nlohmann::json{{"code", 0}}); }

}  // namespace

void SetMessageSender(MessageSender s) {
  std::lock_guard lock(senderMu);
  sender = std::move(s);
}

void SendMessage(std::string_view name, const nlohmann::json& payload) {
  // Calling a copy outside the lock lets the sender itself call SetMessageSender without
  // deadlocking. With no sender installed, the message is dropped.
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
  std::lock_guard lock(stateMu);
  serverState = std::move(s);
}
int64_t ProfileId() { return profileId.load(); }

void SetAddressProbe(AddressProbe p) {
  std::lock_guard lock(stateMu);
  addressProbe = std::move(p);
}

// Loop passes the profile id while a session exists, 0 without one and -1 for a lost connection.
// The tunnel's keys follow the id, and a key named "id" among them would replace its value.
nlohmann::ordered_json ConnectInfoJson(int64_t id, const nlohmann::json* tunnel) {
  nlohmann::ordered_json j;
  j["id"] = id;
  if (tunnel != nullptr)
    for (auto it = tunnel->begin(); it != tunnel->end(); ++it) j[it.key()] = it.value();
  return j;
}

base::Status Connect(DeviceReq& dev) {
  // Must be read before waiting for the lock; read afterwards, it would already include a
  // disconnect made during the wait, and the attempt would go ahead.
  uint64_t gen = disconnectGen.load();
  AttemptScope scope;
  // A disconnect that came while this attempt waited for the lock cancels it.
  if (disconnectGen.load() != gen) return base::Fail("connection cancelled");
  return connectLocked(dev, gen);
}

base::Status SetupTunnel(bool reconnect) {
  uint64_t gen = disconnectGen.load();
  AttemptScope scope;
  return setupTunnelLocked(reconnect, gen);
}

// Does not wait for attemptMu, so it can interrupt an attempt that holds it. The generation moves
// before the connection is closed, so the interrupted attempt finds itself cancelled. The
// connection record is cleared only if there was a session.
void DisConnect() {
  logger::Info("DisConnect");
  session::Sess.ActiveClose = true;
  disconnectGen++;
  // Fails the blocking read of a running attempt; the attempt then ends.
  if (attemptRunning.load()) auth::CloseConn();
  if (auto cs = session::Sess.CSess()) {
    logger::Info("DisConnecting");
    vpnc::ResetRoutes(*cs);
    cs->Close();
    SetConnectInfoRecord(DeviceReq{});
  }
  logger::Info("DisConnected");
}

void monitor() {
  auto closed = session::Sess.CloseChan();
  if (!closed) return;
  // The wait has its own thread, so the caller returns at once. A close that finds ActiveClose
  // unset ends the thread without a disconnect.
  std::thread([closed] {
    closed->Wait();
    if (session::Sess.ActiveClose) DisConnect();
  }).detach();
}

// Tries ever larger steps: the tunnel alone, then a fresh connection and the tunnel again, then a
// full login from the stored record. With no stored record, there is nothing to reconnect.
void reconnect() {
  if (ConnectInfoRecord().Id == 0) return;
  uint64_t gen = disconnectGen.load();
  AttemptScope scope;
  auto lastChance = [&](const char* failLine) {
    DeviceReq dev = ConnectInfoRecord();
    if (dev.Id == 0 || disconnectGen.load() != gen) return;
    if (connectLocked(dev, gen)) {
      // connectLocked marked only the local copy as connected, so the copy is stored back.
      SetConnectInfoRecord(dev);
      return;
    }
    logger::Info(failLine);
    scope.lock.unlock();
    DisConnect();
    sendServerErr();
  };
  try {
    logger::Info("reconnect in");
    auto st = setupTunnelLocked(true, gen);
    if (st) return;
    logger::Errorf("reconnect info err:{}", st.error().text());
    logger::Info("reconnect err connect ...");
    if (auto init = auth::InitConn(); !init) {
      logger::Info("链接初始化失败");
      scope.lock.unlock();
      DisConnect();
      scope.lock.lock();
      gen = disconnectGen.load();  // our own disconnect cancels nothing
    }
    if (setupTunnelLocked(true, gen)) return;
    lastChance("第二次重连connect err connect ...");
  } catch (const std::exception& e) {
    logger::Errorf("reconnect err:{}", e.what());
    // An exception may arrive while the lock is released around DisConnect, and connectLocked
    // needs it held.
    if (!scope.lock.owns_lock()) scope.lock.lock();
    lastChance("第三次重连connect err connect ...");
  }
}

// Returns when stop fires, also during the extra second before a reconnect.
void Loop(const sync::CloseSignal& stop) {
  std::string ip = probeAddress();
  std::string vpnip;
  using namespace std::chrono_literals;
  while (!stop.WaitFor(1s)) {
    if (auto cs = session::Sess.CSess()) {
      vpnip = cs->VPNAddress;
      nlohmann::json tunnel = cs->ToJson();
      SendMessage("connect.info", ConnectInfoJson(ProfileId(), &tunnel));
    } else if (!ip.empty() && ConnectInfoRecord().Id != 0 && ServerState() == "online") {
      SendMessage("connect.error", ConnectInfoJson(-1, nullptr));
      DisConnect();
      SetServerState("offline");
    } else {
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
      // If the new address is the tunnel's own, the tunnel caused the change, so it is recorded
      // without a reconnect.
      if (newip != vpnip) {
        if (stop.WaitFor(1s)) return;
        reconnect();
      }
      ip = newip;
    }
  }
}

}  // namespace velmo::window
