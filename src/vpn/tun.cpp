// The packet pumps: utun device ⇄ the tunnel's queues.
//
//   utun ──Read──► tunToPayloadOut ──┬─ DtlsConnected ─► PayloadOutDTLS
//                                    └─ otherwise ─────► PayloadOutTLS
//   utun ◄─Write── payloadInToTun ◄── PayloadIn
//                        └─ DNS answers (source port 53) ─► DnsInspector (one worker, bounded)
//
// Run to completion: a batch that meets an idle writer's empty queue is
// written by the reader itself under that channel's gate (sync/send_gate.h)
// instead of waking the writer, the tun reader to the connection, the DTLS
// reader to the device. Only a busy writer gets the batch through its queue.
//
// Both pumps work in the pooled records themselves: the device's 4-byte
// family header goes into the headroom in front of the packet, so neither
// side moves or allocates per packet, and every record returns to the pool.
#include "vpn/tun.h"

#include <array>
#include <cstring>
#include <vector>

#include <openssl/crypto.h>

#include "logger/logger.h"
#include "session/task.h"
#include "utils/resolve_packet.h"
#include "vpn/buffer.h"
#include "vpn/dynamic_split.h"
#include "vpnc/vpnc.h"

namespace velmo::vpn {

using session::ConnSession;
using tun::kHeaderRoom;

// Packets taken per wake-up of the tun reader: a whole 64 KB read of the device.
constexpr size_t kTunBatch = kRunBatch;

void tunToPayloadOut(std::shared_ptr<tun::Device> dev, std::shared_ptr<ConnSession> cSess) {
  ConnSession& c = *cSess;
  std::array<proto::Payload*, kTunBatch> recs{};
  std::array<std::span<uint8_t>, kTunBatch> bufs;
  std::array<size_t, kTunBatch> sizes{};
  bool open = true;
  while (open) {
    for (size_t i = 0; i < kTunBatch; ++i) {
      if (recs[i] == nullptr) recs[i] = getPayloadBuffer();
      // The packet lands at the view's start, its header in the headroom.
      bufs[i] = {recs[i]->data() - kHeaderRoom, recs[i]->capacity() + kHeaderRoom};
    }
    auto n = dev->ReadBatch(bufs, kHeaderRoom, sizes);
    if (!n) {
      logger::Errorf("tun to payloadOut error: {}", n.error().text());
      break;
    }
    // The channel is chosen anew for every packet: runs of packets with the
    // same choice are queued together.
    for (size_t at = 0; at < *n && open;) {
      const bool dtls = c.DtlsConnected.load(std::memory_order_acquire);
      size_t end = at + 1;
      while (end < *n && c.DtlsConnected.load(std::memory_order_acquire) == dtls) ++end;
      for (size_t i = at; i < end; ++i) recs[i]->len = static_cast<uint32_t>(sizes[i]);
      std::span<proto::Payload*> run(recs.data() + at, end - at);
      // The run goes out on this thread when the channel's writer is idle:
      // cut, sealed and sent (DTLS) or framed, sealed and sent (TLS) without
      // waking anyone. A busy writer gets it through the queue.
      size_t sent = 0;
      auto& gate = dtls ? c.PayloadOutDTLSGate : c.PayloadOutTLSGate;
      auto& queue = dtls ? c.PayloadOutDTLS : c.PayloadOutTLS;
      if (gate.TrySend(queue, run))
        sent = run.size();
      else
        sent = dtls ? queue.SendMany(run, {&c.DSess->CloseChan, &c.CloseChan}) : queue.SendMany(run, {&c.CloseChan});
      // A DTLS sub-session closing first drops these packets; the next ones
      // go to TLS. The tunnel closing ends the reader.
      for (size_t i = at + sent; i < end; ++i) putPayloadBuffer(recs[i]);
      if (sent < run.size() && !dtls) open = false;
      for (size_t i = at; i < end; ++i) recs[i] = nullptr;
      at = end;
    }
  }
  for (proto::Payload* p : recs) putPayloadBuffer(p);
  logger::Info("tun to payloadOut exit");
  (void)dev->Close();
  // The direct hand-off ran OpenSSL on this thread (see dtls.cpp).
  OPENSSL_thread_stop();
}

namespace {

bool isDnsAnswer(const proto::Payload& p) {
  auto port = utils::PacketSourcePort(p.bytes());
  return port && *port == 53;
}

// Records per wake-up of the tun writer: the whole queue, so that a
// download's run of segments can go to the device as one write.
constexpr size_t kTunWriteBatch = session::kQueueCapacity;

// Writes records to the device, the family header in their headroom; runs
// of TCP segments go as one write. Used with PayloadInGate held: by the tun
// writer, or by a channel reader handing its packets over directly.
class TunWriter {
 public:
  TunWriter(tun::Device& dev, DnsInspector* dns) : dev_(dev), dns_(dns) { packets_.reserve(kTunWriteBatch); }

  // Takes the records back to the pool; false when the device failed.
  bool Write(std::span<proto::Payload*> batch) {
    bool ok = true;
    for (proto::Payload* p : batch) {
      if (dns_ != nullptr && isDnsAnswer(*p)) dns_->Offer(p->bytes());
      if (p->len == 0) continue;  // nothing to hand the system
      if (p->start >= kHeaderRoom) {
        packets_.emplace_back(p->data() - kHeaderRoom, p->len + kHeaderRoom);
        continue;
      }
      if (!flush()) {
        ok = false;
        break;
      }
      const size_t n = std::min<size_t>(p->len, spare_.size() - kHeaderRoom);
      std::memcpy(spare_.data() + kHeaderRoom, p->data(), n);
      std::span<uint8_t> one[1] = {{spare_.data(), n + kHeaderRoom}};
      if (auto w = dev_.WriteBatch(one, kHeaderRoom); !w) {
        logger::Errorf("payloadIn to tun error: {}", w.error().text());
        ok = false;
        break;
      }
    }
    if (ok && !flush()) ok = false;
    packets_.clear();  // views into the records going back to the pool
    for (proto::Payload* p : batch) putPayloadBuffer(p);
    return ok;
  }

 private:
  bool flush() {
    auto w = packets_.empty() ? base::Result<size_t>(0) : dev_.WriteBatch(packets_, kHeaderRoom);
    packets_.clear();
    if (!w) logger::Errorf("payloadIn to tun error: {}", w.error().text());
    return w.has_value();
  }

  tun::Device& dev_;
  DnsInspector* const dns_;
  // For a record without room for the family header in front of its packet;
  // pooled records always have it.
  std::vector<uint8_t> spare_ = std::vector<uint8_t>(kHeaderRoom + proto::kPayloadSize + proto::kPayloadHeadroom);
  std::vector<std::span<uint8_t>> packets_;
};

// payloadInToTun's loop, until the tunnel closes or the device fails. While
// it runs, readers may write to the device themselves through the gate.
void writeLoop(tun::Device& dev, ConnSession& c, DnsInspector* dns) {
  TunWriter writer(dev, dns);
  std::vector<proto::Payload*> batch;
  batch.reserve(kTunWriteBatch);
  c.PayloadInGate.Open([&writer](std::span<proto::Payload*> b) { return writer.Write(b); });
  while (c.PayloadInGate.Pump(c.PayloadIn, batch, kTunWriteBatch, c.CloseChan)) {
  }
  c.PayloadInGate.Shut();
}

}  // namespace

void payloadInToTun(std::shared_ptr<tun::Device> dev, std::shared_ptr<ConnSession> cSess) {
  ConnSession& c = *cSess;
  try {
    std::shared_ptr<DnsInspector> dns;
    if (c.DynamicSplitTunneling) dns = DnsInspector::Start(cSess);
    writeLoop(*dev, c, dns.get());
  } catch (const std::exception& e) {
    // Whatever went wrong, the teardown below still runs.
    logger::Errorf("payloadIn to tun error: {}", e.what());
  }
  logger::Info("payloadIn to tun exit");
  // Once per tunnel: after a disconnect that restored them already this
  // returns at once. Never judged by the process-wide ActiveClose, which the
  // next tunnel resets.
  vpnc::ResetRoutes(c);
  c.Close();
  (void)dev->Close();
  vpnc::TunnelGone(c);
}

void startPumps(std::shared_ptr<tun::Device> dev, std::shared_ptr<ConnSession> cSess) {
  session::StartTask("tun to payloadOut", [dev, cSess] { tunToPayloadOut(dev, cSess); });
  session::StartTask("payloadIn to tun", [dev, cSess] { payloadInToTun(dev, cSess); });
}

base::Status setupTun(std::shared_ptr<ConnSession> cSess) {
  cSess->SetTunName("utun");
  auto dev = tun::CreateTUN("utun", cSess->MTU);
  if (!dev) {
    logger::Error("failed to creates a new tun interface");
    return base::Fail(dev.error());
  }
  if (auto name = (*dev)->Name()) cSess->SetTunName(*name);
  logger::Debugf("tun device:{}", cSess->TunName());
  if (auto st = vpnc::ConfigInterface(*cSess); !st) {
    (void)(*dev)->Close();
    return st;
  }
  startPumps(*dev, std::move(cSess));
  return {};
}

}  // namespace velmo::vpn
