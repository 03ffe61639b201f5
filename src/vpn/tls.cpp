// The TLS channel: reader and writer of CSTP frames on the gateway connection.
//
//   gateway ──► Read ──► CstpDeframer ──┬─ data ─────────► PayloadIn
//                                       ├─ DPD request ──► PayloadOutTLS (as response)
//                                       └─ other ────────► pool
//   PayloadOutTLS ──► frameRecord (in place) ──► one Write per batch ──► gateway
#include "vpn/tls.h"

#include <array>
#include <cstring>
#include <vector>

#include "logger/logger.h"
#include "session/task.h"
#include "session/timers.h"
#include "vpn/buffer.h"
#include "vpn/cstp.h"

namespace velmo::vpn {
namespace {

using session::ConnSession;

// One TLS write of up to 64 KB: OpenSSL cuts it into 16 KB records, and the
// connection sends them together, so a bulk transfer makes one send per
// four records instead of one per record.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kBatchRecords = 48;

// Hands one received frame on; false when the tunnel closed while waiting.
bool dispatch(proto::Payload* p, ConnSession& c) {
  switch (p->Type) {
    case proto::kTypeData:
      if (c.PayloadIn.Send(p, c.CloseChan)) return true;
      break;
    case proto::kTypeDPDRequest:
      // Answered by the 8-byte response alone; nothing of the request is echoed.
      p->Type = proto::kTypeDPDResponse;
      if (c.PayloadOutTLS.Send(p, c.CloseChan)) return true;
      break;
    case proto::kTypeDPDResponse:
      logger::Debug("tls receive DPD-RESP");
      putPayloadBuffer(p);
      return true;
    case proto::kTypeDisconnect:
      // The gateway ended the session (a kick, a lease expiry): the tunnel
      // ends as if the connection had dropped.
      logger::Info("tls receive disconnect");
      c.SetEndReason("tls receive disconnect");
      break;
    default:
      putPayloadBuffer(p);
      return true;
  }
  putPayloadBuffer(p);
  return false;
}

void readFrames(proto::Stream& conn, proto::BufReader& bufR, ConnSession& c) {
  CstpDeframer frames;
  for (;;) {
    if (c.ResetTLSReadDead.exchange(false))
      conn.SetReadDeadline(proto::Stream::Clock::now() + session::TLSReadDeadline(c));
    // What the CONNECT answer's reader still holds comes first; after that
    // the connection is read straight into the pooled record.
    std::span<uint8_t> space = frames.Space();
    auto n = bufR.Buffered() > 0 ? bufR.Read(space) : conn.Read(space);
    if (!n) {
      logger::Errorf("tls server to payloadIn error: {}", n.error().text());
      c.SetEndReason(n.error().text());
      return;
    }
    c.Stat.BytesReceived.fetch_add(*n, std::memory_order_relaxed);
    frames.Commit(*n);
    for (;;) {
      auto frame = frames.Next();
      if (!frame) {
        logger::Errorf("tls server to payloadIn error: {}", frame.error().text());
        c.SetEndReason(frame.error().text());
        return;
      }
      if (*frame == nullptr) break;
      if (!dispatch(*frame, c)) return;
    }
  }
}

// Writes the batch's frames with as few writes as fit kBatchBytes each.
base::Status writeBatch(proto::Stream& conn, const std::vector<proto::Payload*>& batch, std::vector<uint8_t>& joined,
                        session::stat& st) {
  std::array<uint8_t, kCstpHeaderLen> spare;
  auto write = [&](std::span<const uint8_t> bytes) -> base::Status {
    auto n = conn.Write(bytes);
    if (!n) return base::Fail(n.error());
    st.BytesSent.fetch_add(*n, std::memory_order_relaxed);
    return {};
  };
  if (batch.size() == 1) {
    auto frame = frameRecord(*batch[0], spare);
    return frame.empty() ? base::Status{} : write(frame);
  }
  size_t used = 0;
  for (proto::Payload* p : batch) {
    auto frame = frameRecord(*p, spare);
    if (frame.empty()) continue;  // a packet too large to frame is dropped
    if (used + frame.size() > joined.size()) {
      if (auto s = write({joined.data(), used}); !s) return s;
      used = 0;
    }
    std::memcpy(joined.data() + used, frame.data(), frame.size());
    used += frame.size();
  }
  return used == 0 ? base::Status{} : write({joined.data(), used});
}

}  // namespace

void payloadOutTLSToServer(std::shared_ptr<proto::Stream> conn, std::shared_ptr<ConnSession> cSess) {
  ConnSession& c = *cSess;
  std::vector<proto::Payload*> batch;
  batch.reserve(kBatchRecords + 1);
  std::vector<uint8_t> joined(kBatchBytes);
  // Whatever queued up meanwhile goes out in the same TLS write; the tun
  // reader's short runs come straight here. Runs with the gate held.
  auto write = [&](std::span<proto::Payload*> items) {
    batch.assign(items.begin(), items.end());
    if (c.DPDOwedTLS.exchange(false)) batch.push_back(&c.DPDRequestTLS);
    base::Status st = writeBatch(*conn, batch, joined, c.Stat);
    for (proto::Payload* p : batch) putPayloadBuffer(p);
    if (!st) {
      logger::Errorf("tls payloadOut to server error: {}", st.error().text());
      c.SetEndReason(st.error().text());
    }
    return st.has_value();
  };
  std::vector<proto::Payload*> taken;
  taken.reserve(kBatchRecords);
  c.PayloadOutTLSGate.Open(write);
  while (!c.CloseChan.Fired() && c.PayloadOutTLSGate.Pump(c.PayloadOutTLS, taken, kBatchRecords, c.CloseChan)) {
  }
  c.PayloadOutTLSGate.Shut();
  const bool failed = c.PayloadOutTLSGate.Failed.Fired();
  if (!failed && c.UserDisconnect.load(std::memory_order_acquire)) {
    std::array<uint8_t, kCstpHeaderLen> buf{};
    proto::Payload bye{proto::kTypeDisconnect, buf.data(), kCstpHeaderLen, 0, 0};
    auto frame = frameRecord(bye, buf);
    if (auto n = conn->Write(frame); n) {
      c.Stat.BytesSent.fetch_add(*n, std::memory_order_relaxed);
      logger::Info("tls send disconnect");
    }
  }
  logger::Info("tls payloadOut to server exit");
  conn->Close();
  c.Close();
}

void tlsChannel(std::shared_ptr<proto::Stream> conn, std::shared_ptr<proto::BufReader> bufR,
                std::shared_ptr<ConnSession> cSess) {
  session::StartTask("tls payloadOut to server", [conn, cSess] { payloadOutTLSToServer(conn, cSess); });
  readFrames(*conn, *bufR, *cSess);
  logger::Info("tls channel exit");
  conn->Close();
  cSess->Close();
}

}  // namespace velmo::vpn
