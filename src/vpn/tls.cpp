// The TLS channel: reader and writer of CSTP frames on the gateway connection.
//
//   gateway ──► Read ──► CstpDeframer ──┬─ data ─► gathered ─┬─ tun writer idle: device (this thread)
//                                       │                    └─ otherwise ─────► PayloadIn
//                                       ├─ DPD request ──► PayloadOutTLS (as response)
//                                       └─ other ────────► pool
//   PayloadOutTLS ──► frameRecord (in place) ──► one Write per batch ──► gateway
#include "vpn/tls.h"

#include <algorithm>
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

// Data frames gathered from what was already received, handed to the device
// together: from this thread when the tun writer is idle (no wake-up, no
// hand-off), else queued for it.
constexpr size_t kTunHandOff = 64;

class TunHandOff {
 public:
  explicit TunHandOff(ConnSession& c) : c_(c) { in_.reserve(kTunHandOff); }
  ~TunHandOff() {
    for (proto::Payload* p : in_) putPayloadBuffer(p);
  }
  TunHandOff(const TunHandOff&) = delete;
  TunHandOff& operator=(const TunHandOff&) = delete;

  // false when the tunnel closed while waiting for room.
  bool Add(proto::Payload* p) {
    in_.push_back(p);
    return in_.size() < kTunHandOff || Flush();
  }
  bool Flush() {
    if (in_.empty()) return true;
    if (c_.PayloadInGate.TrySend(c_.PayloadIn, in_)) {
      in_.clear();
      return true;
    }
    size_t sent = c_.PayloadIn.SendMany(in_, {&c_.CloseChan});
    for (size_t i = sent; i < in_.size(); ++i) putPayloadBuffer(in_[i]);
    const bool ok = sent == in_.size();
    in_.clear();
    return ok;
  }

 private:
  ConnSession& c_;
  std::vector<proto::Payload*> in_;
};

// Hands one received frame on; false when the tunnel closed while waiting
// or the gateway ended it.
bool dispatch(proto::Payload* p, ConnSession& c, TunHandOff& tun) {
  switch (p->Type) {
    case proto::kTypeData:
      return tun.Add(p);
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
      // The packets that came before it still go in.
      (void)tun.Flush();
      break;
    default:
      putPayloadBuffer(p);
      return true;
  }
  putPayloadBuffer(p);
  return false;
}

// One read takes up to a whole TLS record's plaintext; its frames are then
// copied into pooled records. A read per frame, straight into its record,
// cost more than the copies: OpenSSL's per-call work and the lock, for every
// 1.3 KB.
constexpr size_t kReadChunk = 16 * 1024;

bool readFrames(proto::Stream& conn, proto::BufReader& bufR, ConnSession& c, TunHandOff& tun) {
  CstpDeframer frames;
  std::vector<uint8_t> in(kReadChunk);
  for (;;) {
    if (c.ResetTLSReadDead.exchange(false))
      conn.SetReadDeadline(proto::Stream::Clock::now() + session::TLSReadDeadline(c));
    // What the CONNECT answer's reader still holds comes first.
    auto n = bufR.Buffered() > 0 ? bufR.Read(in) : conn.Read(in);
    if (!n) {
      logger::Errorf("tls server to payloadIn error: {}", n.error().text());
      c.SetEndReason(n.error().text());
      return true;
    }
    c.Stat.BytesReceived.fetch_add(*n, std::memory_order_relaxed);
    for (size_t at = 0; at < *n;) {
      // A header first, so that the frame's own bytes end exactly at its end.
      std::span<uint8_t> space = frames.Space();
      const size_t want = frames.Pending() < kCstpHeaderLen ? kCstpHeaderLen - frames.Pending() : space.size();
      const size_t k = std::min({want, space.size(), *n - at});
      std::memcpy(space.data(), in.data() + at, k);
      frames.Commit(k);
      at += k;
      for (;;) {
        auto frame = frames.Next();
        if (!frame) {
          logger::Errorf("tls server to payloadIn error: {}", frame.error().text());
          c.SetEndReason(frame.error().text());
          return true;
        }
        if (*frame == nullptr) break;
        if (!dispatch(*frame, c, tun)) return false;
      }
    }
    // Everything received is read: the device gets it before the next wait.
    if (bufR.Buffered() == 0 && !conn.ReadBuffered() && !tun.Flush()) return false;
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
  {
    TunHandOff tun(*cSess);
    // What was read before an error or the gateway's end still goes in,
    // unless the tunnel closed.
    if (readFrames(*conn, *bufR, *cSess, tun)) tun.Flush();
  }
  logger::Info("tls channel exit");
  conn->Close();
  cSess->Close();
}

}  // namespace velmo::vpn
