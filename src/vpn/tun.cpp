// The packet pumps: utun device ⇄ the tunnel's queues.
//
//   utun ──Read──► tunToPayloadOut ──┬─ DtlsConnected ─► PayloadOutDTLS
//                                    └─ otherwise ─────► PayloadOutTLS
//   utun ◄─Write── payloadInToTun ◄── PayloadIn
//                        └─ DNS answers (source port 53) ─► DnsInspector (one worker, bounded)
//
// The pumps only move packets: the device, with the routes and DNS, is the
// tunnel's to undo when it closes (startPumps hands it over).
//
// Run to completion: a batch that meets an idle writer's empty queue is
// written by the reader itself under that channel's gate (sync/send_gate.h)
// instead of waking the writer, the tun reader to the connection, the DTLS
// reader to the device. Only a busy writer gets the batch through its queue.
//
// A device of several queues gets a reader per queue, each its own
// run-to-completion worker: with the DTLS channel sealing its own records it
// seals and sends on a lane of its own (DtlsLanes), beside the others. The
// writer spreads the flows over the queues (tun/flow_lanes.h), and the kernel
// sends each flow's packets back out of the queue it was written to.
//
// Both pumps work in the pooled records themselves: the device's 4-byte
// family header goes into the headroom in front of the packet, so neither
// side moves or allocates per packet, and every record returns to the pool.
#include "vpn/tun.h"

#include <array>
#include <cstring>
#include <shared_mutex>
#include <vector>

#include <openssl/crypto.h>

#include "base/config.h"
#include "logger/logger.h"
#include "session/task.h"
#include "tun/flow_lanes.h"
#include "utils/resolve_packet.h"
#include "vpn/buffer.h"
#include "vpn/dynamic_split.h"
#include "vpnc/vpnc.h"

namespace velmo::vpn {

using session::ConnSession;
using tun::kHeaderRoom;

// Packets taken per wake-up of the tun reader: a whole 64 KB read of the device.
constexpr size_t kTunBatch = kRunBatch;

namespace {

// Worker lane's batch on the DTLS channel's lane of its own; false when it
// must take the gate (no lanes, or the channel's records still OpenSSL's).
bool sendOnLane(ConnSession& c, size_t lane, std::span<proto::Payload*> run) {
  if (c.PayloadOutDTLS.size() != 0) return false;  // what is queued goes first
  std::shared_lock lock(c.DtlsLanesMu);
  return c.DtlsLanes && c.DtlsLanes(lane, run);
}

}  // namespace

void tunToPayloadOut(std::shared_ptr<tun::Device> dev, std::shared_ptr<ConnSession> cSess, size_t lane) {
  ConnSession& c = *cSess;
  const bool lanes = dev->QueueCount() > 1 || lane > 0;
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
      if (lane == 0)
        logger::Errorf("tun to payloadOut error: {}", n.error().text());
      else
        logger::Debugf("tun queue {} to payloadOut: {}", lane, n.error().text());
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
      if ((dtls && lanes && sendOnLane(c, lane, run)) || gate.TrySend(queue, run))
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
  // The device's other queues close with it.
  if (lane == 0) {
    logger::Info("tun to payloadOut exit");
    (void)dev->Close();
  }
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
  TunWriter(tun::Device& dev, DnsInspector* dns) : dev_(dev), dns_(dns), flows_(dev.QueueCount()) {
    queues_.push_back(&dev);
    for (size_t i = 1; i < dev.QueueCount(); ++i) {
      held_.push_back(dev.Queue(i));
      queues_.push_back(held_.back() != nullptr ? held_.back().get() : &dev);
    }
    packets_.resize(queues_.size());
    for (auto& p : packets_) p.reserve(kTunWriteBatch);
  }

  // Takes the records back to the pool; false when the device failed.
  bool Write(std::span<proto::Payload*> batch) {
    bool ok = true;
    for (proto::Payload* p : batch) {
      if (dns_ != nullptr && isDnsAnswer(*p)) dns_->Offer(p->bytes());
      if (p->len == 0) continue;  // nothing to hand the system
      if (p->start >= kHeaderRoom) {
        // Each flow to its queue, in order; flows apart may pass each other.
        packets_[flows_.Lane(p->bytes())].emplace_back(p->data() - kHeaderRoom, p->len + kHeaderRoom);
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
    for (auto& q : packets_) q.clear();  // views into the records going back to the pool
    for (proto::Payload* p : batch) putPayloadBuffer(p);
    return ok;
  }

 private:
  bool flush() {
    bool ok = true;
    for (size_t i = 0; i < packets_.size() && ok; ++i) {
      auto w = packets_[i].empty() ? base::Result<size_t>(0) : queues_[i]->WriteBatch(packets_[i], kHeaderRoom);
      if (!w) {
        logger::Errorf("payloadIn to tun error: {}", w.error().text());
        ok = false;
      }
    }
    for (auto& q : packets_) q.clear();
    return ok;
  }

  tun::Device& dev_;
  DnsInspector* const dns_;
  tun::FlowLanes flows_;
  std::vector<std::shared_ptr<tun::Device>> held_;
  std::vector<tun::Device*> queues_;  // queue i of the device
  // For a record without room for the family header in front of its packet;
  // pooled records always have it.
  std::vector<uint8_t> spare_ = std::vector<uint8_t>(kHeaderRoom + proto::kPayloadSize + proto::kPayloadHeadroom);
  std::vector<std::vector<std::span<uint8_t>>> packets_;  // by queue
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
    if (c.Granted.DynamicSplitTunneling) dns = DnsInspector::Start(cSess);
    writeLoop(*dev, c, dns.get());
  } catch (const std::exception& e) {
    // Whatever went wrong, the teardown below still runs.
    logger::Errorf("payloadIn to tun error: {}", e.what());
  }
  logger::Info("payloadIn to tun exit");
  // A device that failed ends the tunnel; its close restores the host.
  c.Close();
}

namespace {

// What a tunnel with this device undoes when it closes: its routes and DNS
// first (once per tunnel: after a disconnect that restored them already this
// returns at once; never judged by the process-wide ActiveClose, which the
// next tunnel resets), then the device, taking every route through it.
session::ConnSession::HostUndo hostUndo(std::shared_ptr<tun::Device> dev) {
  return [dev = std::move(dev)](ConnSession& c) {
    vpnc::ResetRoutes(c);
    (void)dev->Close();
    vpnc::TunnelGone(c);
  };
}

}  // namespace

void startPumps(std::shared_ptr<tun::Device> dev, std::shared_ptr<ConnSession> cSess) {
  cSess->SetHostUndo(hostUndo(dev));
  session::StartTask("tun to payloadOut", [dev, cSess] { tunToPayloadOut(dev, cSess, 0); });
  for (size_t i = 1; i < dev->QueueCount(); ++i)
    if (auto q = dev->Queue(i))
      session::StartTask("tun to payloadOut", [q, cSess, i] { tunToPayloadOut(q, cSess, i); });
  session::StartTask("payloadIn to tun", [dev, cSess] { payloadInToTun(dev, cSess); });
}

base::Status setupTun(std::shared_ptr<ConnSession> cSess) {
  cSess->SetTunName("utun");
  auto dev = tun::CreateTUN("utun", cSess->Granted.MTU, static_cast<size_t>(base::Cfg.TunQueues));
  if (!dev) {
    logger::Error("failed to creates a new tun interface");
    return base::Fail(dev.error());
  }
  if (auto name = (*dev)->Name()) cSess->SetTunName(*name);
  logger::Debugf("tun device:{} queues:{}", cSess->TunName(), (*dev)->QueueCount());
  if (auto st = vpnc::ConfigInterface(*cSess); !st) {
    (void)(*dev)->Close();
    return st;
  }
  startPumps(*dev, std::move(cSess));
  return {};
}

}  // namespace velmo::vpn
