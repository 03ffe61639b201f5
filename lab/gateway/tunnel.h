// The data path of one tunnel: CSTP frames between the client's TLS stream
// and the gateway's TUN device.
//
//   client ══TLS══► uplink (Run's thread) ──deframe──► write(tun) ──► private net
//         ◄══TLS══ downlink (own thread)  ◄─frame──── read(tun)  ◄──
//                     ▲ DPD answers owed (uplink → downlink, atomic + eventfd)
//                     ▲ own DPD requests, silence, drop (scenario timers)
//
// The uplink reads the stream as a stream: a header, then exactly its
// length, whatever the TLS records look like. The downlink puts every packet
// the TUN has queued into one TLS record (up to 16 KiB) unless the scenario
// asks otherwise; the uplink writes the packets of what it has read to the
// TUN in one batch (runs of TCP segments joined, tun_device.h). Neither side
// allocates or logs per packet.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "dtls_server.h"
#include "recorder.h"
#include "registry.h"
#include "scenario.h"
#include "sync/short_lock.h"
#include "tls_conn.h"
#include "tun_device.h"

namespace velmo::lab {

class Tunnel {
 public:
  Tunnel(TlsConn& conn, TunDevice& tun, const DataScenario& d, int mtu, Counters& c, Recorder& rec, TunnelState& state);
  Tunnel(const Tunnel&) = delete;
  Tunnel& operator=(const Tunnel&) = delete;
  ~Tunnel();

  // Carries traffic until the client leaves, the connection fails or the
  // scenario drops it; returns why. early: bytes read behind the CONNECT.
  std::string Run(std::span<const uint8_t> early);

  // Ends the tunnel. Any thread; the first reason is kept.
  void Stop(const std::string& reason);

  // For the DTLS side (see dtls_server.h). Any thread.
  void WriteToTun(std::span<const uint8_t> packet);
  // Several packets in order, runs of TCP segments joined into one write
  // (their first packet's headers are rewritten in place).
  void WriteBatchToTun(std::span<const std::span<uint8_t>> packets);
  void AttachDatagram(DatagramPath* path) { datagram_.store(path, std::memory_order_release); }
  // The DTLS thread after its write to the TUN: what the write made the
  // private side answer at once (an ACK, an echo reply) leaves from there,
  // without waking the downlink. TryHoldDownlink, with the tunnel still
  // registered, takes the downlink's part when it is idle; then
  // SendWhatTunHolds, called once the registry is let go, reads the TUN
  // without waiting (one batch at most), sends it and gives the part back.
  bool TryHoldDownlink();
  void SendWhatTunHolds();

 private:
  void uplink(std::span<const uint8_t> early);
  // Data frames' packets go to toTun, written by the caller in one batch.
  void handleFrame(uint8_t* frame, size_t payloadLen, std::vector<std::span<uint8_t>>& toTun);
  void downlink();
  // The downlink of queue i > 0 of a multi-queue device: DTLS records when
  // the path is attached, else frames on TLS under the downlink's hold.
  void queueDownlink(TunDevice& q);
  // records (type byte, then the packet) as CSTP data frames on TLS, in
  // records shaped as the scenario shapes the downlink's; with downMu_
  // held. False when the connection failed.
  bool sendOnTls(std::span<const std::span<const uint8_t>> records);
  bool sendBatch(uint8_t* batch, const std::vector<std::pair<uint32_t, uint32_t>>& frames, size_t used);
  bool writeRecord(std::span<const uint8_t> bytes);
  void wake();
  void goSilent(const char* why);

  TlsConn& conn_;
  TunDevice& tun_;
  const DataScenario& d_;
  const int mtu_;
  Counters& c_;
  Recorder& rec_;
  TunnelState& state_;
  int wakeFd_;
  int stopFd_;  // readable once the tunnel stops: ends every queue's downlink

  std::atomic<bool> stop_{false};
  std::atomic<bool> silent_{false};
  std::atomic<uint32_t> dpdOwed_{0};  // DPD answers the uplink asked the downlink to send
  std::atomic<DatagramPath*> datagram_{nullptr};
  long framesIn_ = 0;  // uplink only

  std::FILE* upRecord_ = nullptr;    // uplink only
  std::FILE* downRecord_ = nullptr;  // whoever holds downMu_ (the downlink, or the DTLS thread)

  // Held by whoever reads the TUN and sends its packets; held briefly by
  // the DTLS thread, so the downlink spins a little before it sleeps.
  sync::ShortLock downMu_;

  std::mutex reasonMu_;
  std::string reason_;  // guarded by reasonMu_
};

}  // namespace velmo::lab
