// The gateway's DTLS side: DtlsListener bound to tunnel.dtls.port, joined to
// the registry (which tunnel announced a session id) and to each tunnel's
// TUN (uplink through Tunnel::WriteToTun, downlink through a DatagramPath).
//
//   ClientHello(id) ─► Registry::FindByDtlsSessionId ─► resume with its secret
//   handshake done  ─► Tunnel::AttachDatagram(path)   ─► downlink over DTLS
//   type 0 record   ─► Tunnel::WriteToTun
//   scenario trigger ─► type 5, path detached, downlink back on TLS
//
// dtls_counters.json in the record folder follows the listener's counters.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "dtls_listener.h"
#include "dtls_server.h"
#include "logger/logger.h"
#include "tunnel.h"

namespace velmo::lab {

namespace {

using Clock = std::chrono::steady_clock;

// The longest run written to a TUN after which the DTLS thread sends what
// the TUN then holds itself: an echo request, a few interactive packets.
constexpr size_t kAnswerRun = 4;

class OpenSslDtlsServer;

// The downlink's way out for one tunnel.
class ListenerPath final : public DatagramPath {
 public:
  ListenerPath(DtlsListener* l, int tunnel) : listener_(l), tunnel_(tunnel) {}
  bool Send(std::span<const uint8_t> record) override { return listener_->SendRecord(tunnel_, record); }
  bool SendBatch(std::span<const std::span<const uint8_t>> records) override {
    return listener_->SendRecords(tunnel_, records);
  }

 private:
  DtlsListener* listener_;
  int tunnel_;
};

class OpenSslDtlsServer final : public DtlsServer {
 public:
  OpenSslDtlsServer(const Scenario& s, Registry& r, Recorder& rec) : s_(s), registry_(r), recorder_(rec) {}
  ~OpenSslDtlsServer() override { Stop(); }

  base::Status Start() override {
    const DtlsOffer& o = s_.tunnel.dtls;
    DtlsBehaviour b;
    b.ignore = o.ignore;
    b.fullHandshake = o.fullHandshake;
    b.noRenegotiationExtension = o.noRenegotiationExtension;
    b.opensslRecords = o.opensslRecords;
    b.dropShare = o.drop;
    b.answerDpd = o.answerDpd;
    b.keepSent = o.replayAfterSeconds >= 0;

    DtlsListener::Handlers h;
    h.lookup = [this](std::span<const uint8_t> id) -> std::optional<DtlsResume> {
      auto t = registry_.FindByDtlsSessionId(id);
      if (!t) return std::nullopt;
      return DtlsResume{t->id, t->masterSecret, t->dtlsCipherSuite};
    };
    h.onPackets = [this](int tunnel, std::span<const std::span<uint8_t>> packets) { uplink(tunnel, packets); };
    h.onState = [this](const DtlsHandshake& hs, bool up) { state(hs, up); };

    std::string host = s_.listen.substr(0, s_.listen.rfind(':'));
    auto l = DtlsListener::Listen(host, static_cast<uint16_t>(o.port), s_.certFile, s_.keyFile, b, h);
    if (!l) return base::Fail(l.error());
    listener_ = std::move(*l);
    recorder_.Event("dtls_listening", {{"port", listener_->Port()},
                                       {"ignore", o.ignore},
                                       {"full_handshake", o.fullHandshake},
                                       {"no_renegotiation_extension", o.noRenegotiationExtension},
                                       {"drop", o.drop}});
    logger::Infof("dtls listening on {}:{}", host, listener_->Port());
    timer_ = std::thread([this] { housekeeping(); });
    return {};
  }

  void Stop() override {
    {
      std::lock_guard lock(mu_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) timer_.join();
    if (listener_) {
      listener_->Stop();
      writeCounters();
    }
  }

 private:
  struct Entry {
    std::unique_ptr<ListenerPath> path;  // lives as long as the server: a tunnel may still hold it
    long packetsIn = 0;
    Clock::time_point upAt;
    bool up = false;
    bool disconnected = false;
    bool silent = false;
    bool lost = false;
    bool garbageSent = false;
    bool replayed = false;
  };

  void uplink(int tunnel, std::span<const std::span<uint8_t>> packets) {
    bool disconnect = false;
    size_t take = packets.size();
    {
      std::lock_guard lock(mu_);
      Entry& e = tunnels_[tunnel];
      long limit = s_.tunnel.dtls.disconnectAfterPackets;
      // Packets past the limit wait for the disconnect, as one at a time would.
      if (limit >= 0 && !e.disconnected && e.packetsIn + static_cast<long>(take) >= limit) {
        take = static_cast<size_t>(std::max(0L, limit - e.packetsIn));
        disconnect = true;
      }
      e.packetsIn += static_cast<long>(packets.size());
    }
    // Through the registry, so the tunnel cannot end during the writes.
    // After a short run (a request, not a bulk upload, which keeps this
    // thread busy enough) an idle downlink's part is taken there too and
    // done once the registry is let go (the tunnel waits for it to end).
    Tunnel* held = nullptr;
    registry_.WithTunnel(tunnel, [&](Tunnel& t) {
      t.WriteBatchToTun(packets.first(take));
      if (!disconnect && take <= kAnswerRun && t.TryHoldDownlink()) held = &t;
    });
    if (held != nullptr) held->SendWhatTunHolds();
    if (disconnect) {
      sendDisconnect(tunnel, "packets");
      registry_.WithTunnel(tunnel, [&](Tunnel& t) { t.WriteBatchToTun(packets.subspan(take)); });
    }
  }

  void state(const DtlsHandshake& hs, bool up) {
    recorder_.Event(up ? "dtls_up" : "dtls_down", {{"tunnel", hs.tunnelId},
                                                   {"resumed", hs.resumed},
                                                   {"cipher", hs.cipherName},
                                                   {"cipher_id", hs.cipherId},
                                                   {"offered", hs.offered}});
    std::lock_guard lock(mu_);
    Entry& e = tunnels_[hs.tunnelId];
    e.up = up;
    if (up) {
      e.upAt = Clock::now();
      e.lost = false;
      if (!e.path) e.path = std::make_unique<ListenerPath>(listener_.get(), hs.tunnelId);
      DatagramPath* path = e.disconnected ? nullptr : e.path.get();
      registry_.WithTunnel(hs.tunnelId, [&](Tunnel& t) { t.AttachDatagram(path); });
    } else {
      registry_.WithTunnel(hs.tunnelId, [](Tunnel& t) { t.AttachDatagram(nullptr); });
    }
  }

  // The gateway ends the client's DTLS channel; its traffic goes back to TLS.
  void sendDisconnect(int tunnel, const char* why) {
    {
      std::lock_guard lock(mu_);
      Entry& e = tunnels_[tunnel];
      if (e.disconnected) return;
      e.disconnected = true;
      registry_.WithTunnel(tunnel, [](Tunnel& t) { t.AttachDatagram(nullptr); });
    }
    bool sent = listener_->SendControl(tunnel, 5);
    listener_->Forget(tunnel);
    recorder_.Event("dtls_disconnect_sent", {{"tunnel", tunnel}, {"after", why}, {"sent", sent}});
  }

  // The UDP path dies without a word: every datagram is lost each way, and
  // the gateway's own traffic for the tunnel moves to TLS.
  void goSilent(int tunnel) {
    listener_->SetDropShare(1.0);
    registry_.WithTunnel(tunnel, [](Tunnel& t) { t.AttachDatagram(nullptr); });
    recorder_.Event("dtls_silent", {{"tunnel", tunnel}});
  }

  void housekeeping() {
    std::string last;
    std::unique_lock lock(mu_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [&] { return stopped_; })) {
      std::vector<int> due;
      double after = s_.tunnel.dtls.disconnectAfterSeconds;
      for (auto& [id, e] : tunnels_)
        if (after >= 0 && e.up && !e.disconnected && Clock::now() - e.upAt >= std::chrono::duration<double>(after))
          due.push_back(id);
      lock.unlock();
      for (int id : due) sendDisconnect(id, "seconds");
      double quiet = s_.tunnel.dtls.silentAfterSeconds;
      lock.lock();
      std::vector<int> hushed;
      for (auto& [id, e] : tunnels_)
        if (quiet >= 0 && e.up && !e.silent && Clock::now() - e.upAt >= std::chrono::duration<double>(quiet)) {
          e.silent = true;
          hushed.push_back(id);
        }
      lock.unlock();
      for (int id : hushed) goSilent(id);
      deadPaths();
      hostile();
      std::string now = listener_->Counters().ToJson().dump();
      if (now != last) {
        writeCounters();
        last = std::move(now);
      }
      lock.lock();
    }
  }

  // Junk datagrams and replayed records at the scenario's moments. Called
  // by housekeeping without mu_.
  void hostile() {
    const DtlsOffer& o = s_.tunnel.dtls;
    std::vector<int> junk, replay;
    {
      std::lock_guard lock(mu_);
      auto due = [](const Entry& e, double after) {
        return after >= 0 && e.up && Clock::now() - e.upAt >= std::chrono::duration<double>(after);
      };
      for (auto& [id, e] : tunnels_) {
        if (!e.garbageSent && due(e, o.garbageAfterSeconds)) {
          e.garbageSent = true;
          junk.push_back(id);
        }
        if (!e.replayed && due(e, o.replayAfterSeconds)) {
          e.replayed = true;
          replay.push_back(id);
        }
      }
    }
    for (int id : junk)
      recorder_.Event("dtls_garbage_sent",
                      {{"tunnel", id}, {"datagrams", listener_->SendGarbage(id, o.garbageDatagrams)}});
    for (int id : replay)
      recorder_.Event("dtls_replayed", {{"tunnel", id}, {"datagrams", listener_->Replay(id, o.replayCopies)}});
  }

  // A client path that carried nothing, not even the client's DPD requests
  // (sent at least every max(dpd, 10) s), for two such periods is dead, as a
  // gateway's own dead-peer detection would judge it: the downlink goes back
  // to TLS. Called by housekeeping without mu_.
  void deadPaths() {
    const auto limit = std::chrono::seconds(2 * std::max(s_.tunnel.dtls.dpd, 10) + 5);
    std::vector<int> up;
    {
      std::lock_guard lock(mu_);
      for (auto& [id, e] : tunnels_)
        if (e.up && !e.disconnected && !e.silent && !e.lost) up.push_back(id);
    }
    for (int id : up) {
      auto quiet = listener_->Quiet(id);
      if (!quiet || *quiet < limit) continue;
      {
        std::lock_guard lock(mu_);
        tunnels_[id].lost = true;
      }
      registry_.WithTunnel(id, [](Tunnel& t) { t.AttachDatagram(nullptr); });
      listener_->Forget(id);
      recorder_.Event(
          "dtls_dead",
          {{"tunnel", id}, {"quiet_ms", std::chrono::duration_cast<std::chrono::milliseconds>(*quiet).count()}});
    }
  }

  void writeCounters() {
    auto dir = recorder_.dir();
    auto tmp = dir / "dtls_counters.json.tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << listener_->Counters().ToJson().dump() << "\n";
    }
    std::error_code ec;
    std::filesystem::rename(tmp, dir / "dtls_counters.json", ec);
  }

  const Scenario& s_;
  Registry& registry_;
  Recorder& recorder_;
  std::unique_ptr<DtlsListener> listener_;
  std::thread timer_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;          // guarded by mu_
  std::map<int, Entry> tunnels_;  // guarded by mu_
};

}  // namespace

std::unique_ptr<DtlsServer> MakeDtlsServer(const Scenario& s, Registry& registry, Recorder& recorder, Counters&) {
  return std::make_unique<OpenSslDtlsServer>(s, registry, recorder);
}

}  // namespace velmo::lab
