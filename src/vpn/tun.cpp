// The packet pumps: utun device ⇄ the tunnel's queues.
//
//   utun ──Read──► tunToPayloadOut ──┬─ DtlsConnected ─► PayloadOutDTLS
//                                    └─ otherwise ─────► PayloadOutTLS
//   utun ◄─Write── payloadInToTun ◄── PayloadIn
//                        └─ DNS answers (source port 53) ─► dynamicSplitRoutes task
//
// Both pumps work in the pooled records themselves: the device's 4-byte
// family header goes into the headroom in front of the packet, so neither
// side moves or allocates per packet, and every record returns to the pool.
#include "vpn/tun.h"

#include <cstring>
#include <vector>

#include "logger/logger.h"
#include "session/task.h"
#include "utils/resolve_packet.h"
#include "vpn/buffer.h"
#include "vpn/dynamic_split.h"
#include "vpnc/vpnc.h"

namespace velmo::vpn {

using session::ConnSession;
using tun::kHeaderRoom;

void tunToPayloadOut(std::shared_ptr<tun::Device> dev, std::shared_ptr<ConnSession> cSess) {
  ConnSession& c = *cSess;
  for (;;) {
    proto::Payload* p = getPayloadBuffer();
    // The packet lands at the view's start, its header in the headroom.
    auto n = dev->Read({p->data() - kHeaderRoom, p->capacity() + kHeaderRoom}, kHeaderRoom);
    if (!n) {
      putPayloadBuffer(p);
      logger::Errorf("tun to payloadOut error: {}", n.error().text());
      break;
    }
    p->len = static_cast<uint32_t>(*n);
    // The channel is chosen anew for every packet.
    if (c.DtlsConnected.load(std::memory_order_acquire)) {
      // The DTLS sub-session closing first drops this packet; the next ones go to TLS.
      if (!c.PayloadOutDTLS.Send(p, {&c.DSess->CloseChan, &c.CloseChan})) putPayloadBuffer(p);
    } else if (!c.PayloadOutTLS.Send(p, c.CloseChan)) {
      putPayloadBuffer(p);
      break;
    }
  }
  logger::Info("tun to payloadOut exit");
  (void)dev->Close();
}

namespace {

// Starts the inspection of a DNS answer on its own copy of the packet: the
// record goes back to the pool right after the write.
void handOffDnsAnswer(const proto::Payload& p, const std::shared_ptr<ConnSession>& cSess) {
  auto port = utils::PacketSourcePort(p.bytes());
  if (!port || *port != 53) return;
  std::vector<uint8_t> copy(p.data(), p.data() + p.len);
  session::StartTask("dynamic split routes", [copy = std::move(copy), cSess]() mutable {
    dynamicSplitRoutes(std::move(copy), *cSess);
  });
}

}  // namespace

void payloadInToTun(std::shared_ptr<tun::Device> dev, std::shared_ptr<ConnSession> cSess) {
  ConnSession& c = *cSess;
  // For a record without room for the family header in front of its packet;
  // pooled records always have it.
  std::vector<uint8_t> spare(kHeaderRoom + proto::kPayloadSize + proto::kPayloadHeadroom);
  for (;;) {
    auto r = c.PayloadIn.Receive(c.CloseChan);
    if (!r) break;
    proto::Payload* p = *r;
    if (c.DynamicSplitTunneling) handOffDnsAnswer(*p, cSess);
    if (p->len == 0) {  // nothing to hand the system
      putPayloadBuffer(p);
      continue;
    }
    base::Result<size_t> w;
    if (p->start >= kHeaderRoom) {
      w = dev->Write({p->data() - kHeaderRoom, p->len + kHeaderRoom}, kHeaderRoom);
    } else {
      const size_t n = std::min<size_t>(p->len, spare.size() - kHeaderRoom);
      std::memcpy(spare.data() + kHeaderRoom, p->data(), n);
      w = dev->Write({spare.data(), n + kHeaderRoom}, kHeaderRoom);
    }
    putPayloadBuffer(p);
    if (!w) {
      logger::Errorf("payloadIn to tun error: {}", w.error().text());
      break;
    }
  }
  logger::Info("payloadIn to tun exit");
  // A disconnect the user asked for has restored the routes already.
  if (c.Sess == nullptr || !c.Sess->ActiveClose.load()) vpnc::ResetRoutes(c);
  c.Close();
  (void)dev->Close();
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
