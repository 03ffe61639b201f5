#include "vpn/dtls.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include <openssl/crypto.h>

#include "auth/profile.h"
#include "base/config.h"
#include "base/env_settings.h"
#include "logger/logger.h"
#include "session/task.h"
#include "session/timers.h"
#include "vpn/buffer.h"

namespace velmo::vpn {

namespace {

// The host part of "host:port", as the login checks the certificate against.
std::string hostOf(const std::string& hostWithPort) {
  auto colon = hostWithPort.rfind(':');
  return colon == std::string::npos ? hostWithPort : hostWithPort.substr(0, colon);
}

// Queues on q, waiting for room or for the sub-session (or tunnel) to close.
bool queue(session::PayloadQueue& q, proto::Payload* p, const session::ConnSession& c) {
  if (q.Send(p, {&c.DSess->CloseChan, &c.CloseChan})) return true;
  putPayloadBuffer(p);
  return false;
}

// A silent path gets this many DPD probes before it is declared dead: one
// lost request or answer (1 % loss loses one every few minutes) must not
// send the tunnel to TLS for good.
constexpr int kDeadPathProbes = 3;

bool timedOut(const base::Error& e) { return e.retryable() && e.text().ends_with("i/o timeout"); }

// OpenSSL keeps an error queue per thread, freed only at thread exit; a task
// thread may still be exiting when the process ends, so it frees it itself.
void releaseThreadState() { OPENSSL_thread_stop(); }

}  // namespace

bool DtlsResumable(const session::ConnSession& c) {
  return !c.Granted.DTLSPort.empty() && !c.Granted.DTLSId.empty() && !c.DTLSCipherSuite().empty();
}

uint16_t dtlsPort(const std::string& text) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v > 65535) return 0;
  return static_cast<uint16_t>(v);
}

DtlsDialConfig dtlsDialConfig(const session::ConnSession& c) {
  DtlsDialConfig cfg;
  cfg.Address = c.Granted.ServerAddress;
  cfg.Port = dtlsPort(c.Granted.DTLSPort);
  cfg.GatewaySuite = c.DTLSCipherSuite();
  cfg.InsecureSkipVerify = base::Cfg.InsecureSkipVerify;
  cfg.VerifyHost = hostOf(auth::Prof.HostWithPort);
  cfg.CAFile = base::Env().CaFile;
  return cfg;
}

DtlsFrame classifyDtlsFrame(std::span<const uint8_t> record) {
  if (record.empty()) return DtlsFrame::Empty;
  switch (record[0]) {
    case proto::kTypeData:
      return DtlsFrame::Data;
    case proto::kTypeDPDRequest:
      return DtlsFrame::DPDRequest;
    case proto::kTypeDPDResponse:
      return DtlsFrame::DPDResponse;
    case proto::kTypeDisconnect:
      return DtlsFrame::Disconnect;
    default:
      return DtlsFrame::Other;
  }
}

void unframeDtlsData(proto::Payload& p) {
  if (p.len == 0) return;
  p.start += 1;
  p.len -= 1;
}

std::span<const uint8_t> frameDtlsRecord(proto::Payload& p, uint8_t& spare) {
  if (p.Type != proto::kTypeData) {
    if (p.capacity() < 1) {
      spare = p.Type;
      return {&spare, 1};
    }
    p.data()[0] = p.Type;
    p.len = 1;
    return p.bytes();
  }
  if (p.start >= 1) {
    p.start -= 1;
  } else if (p.capacity() >= p.len + 1) {
    std::memmove(p.data() + 1, p.data(), p.len);
  } else {
    return {};
  }
  p.data()[0] = proto::kTypeData;
  p.len += 1;
  return p.bytes();
}

void payloadOutDTLSToServer(std::shared_ptr<DtlsConn> conn, session::DtlsSession* dSess,
                            std::shared_ptr<session::ConnSession> cSess) {
  constexpr size_t kBatch = DtlsConn::kBatchRecords;
  session::ConnSession& c = *cSess;
  std::array<uint8_t, kBatch> spare{};
  std::array<std::span<const uint8_t>, kBatch> frames;
  // Whatever queued up meanwhile goes out in the same system call, one
  // datagram per record; the tun reader's batches come straight here when
  // this writer is idle. Runs with the gate held, on whichever thread.
  auto writeSome = [&](std::span<proto::Payload*> batch) {
    size_t count = 0;
    auto frame = [&](proto::Payload& p) {
      logger::Debug("dtls payloadOut to server");
      auto f = frameDtlsRecord(p, spare[count]);
      if (!f.empty()) frames[count++] = f;  // else a packet with no room for its type byte
    };
    for (proto::Payload* p : batch) frame(*p);
    const bool dpd = batch.size() < kBatch && c.DPDOwedDTLS.exchange(false);
    if (dpd) frame(c.DPDRequestDTLS);
    auto n = conn->WriteBatch({frames.data(), count});
    for (proto::Payload* p : batch) putPayloadBuffer(p);
    if (dpd) putPayloadBuffer(&c.DPDRequestDTLS);
    if (!n) {
      logger::Errorf("dtls payloadOut to server error: {}", n.error().text());
      return false;
    }
    c.Stat.BytesSent.fetch_add(*n, std::memory_order_relaxed);
    return true;
  };
  auto write = [&](std::span<proto::Payload*> batch) {
    for (size_t at = 0; at < batch.size(); at += kBatch) {
      const size_t n = std::min(kBatch, batch.size() - at);
      if (!writeSome(batch.subspan(at, n))) {
        for (proto::Payload* p : batch.subspan(at + n)) putPayloadBuffer(p);
        return false;
      }
    }
    return true;
  };
  // One worker per tun queue: worker i seals and sends on lane i itself,
  // beside the others and this writer, once the connection's records are
  // its own (before that, OpenSSL's one record layer takes the gate).
  std::array<std::unique_ptr<DtlsConn::Lane>, 16> lanes;  // lane i: worker i's alone
  auto onLane = [&](size_t lane, std::span<proto::Payload*> batch) {
    if (lane >= lanes.size() || !conn->OwnRecords()) return false;
    if (!lanes[lane]) lanes[lane] = conn->NewLane();
    std::array<uint8_t, kBatch> laneSpare{};
    std::array<std::span<const uint8_t>, kBatch> laneFrames;
    for (size_t at = 0; at < batch.size(); at += kBatch) {
      const auto part = batch.subspan(at, std::min(kBatch, batch.size() - at));
      size_t count = 0;
      for (proto::Payload* p : part)
        if (auto f = frameDtlsRecord(*p, laneSpare[count]); !f.empty()) laneFrames[count++] = f;
      auto n = conn->WriteBatch(*lanes[lane], {laneFrames.data(), count});
      for (proto::Payload* p : part) putPayloadBuffer(p);
      if (!n) {
        // The writer ends as on a failure of its own; the rest is lost.
        logger::Errorf("dtls payloadOut to server error: {}", n.error().text());
        c.PayloadOutDTLSGate.Failed.TryFire();
        for (proto::Payload* p : batch.subspan(at + part.size())) putPayloadBuffer(p);
        break;
      }
      c.Stat.BytesSent.fetch_add(*n, std::memory_order_relaxed);
    }
    return true;
  };
  {
    std::unique_lock lock(c.DtlsLanesMu);
    c.DtlsLanes = onLane;
  }
  std::vector<proto::Payload*> batch;
  batch.reserve(kBatch);
  c.PayloadOutDTLSGate.Open(write);
  while (c.PayloadOutDTLSGate.Pump(c.PayloadOutDTLS, batch, kBatch, dSess->CloseChan)) {
  }
  logger::Info("dtls payloadOut to server exit");
  // Closed first: a reader's write waiting for room in the socket ends, and
  // with it the reader's hold on the gate, and every lane's write.
  conn->Close();
  {
    std::unique_lock lock(c.DtlsLanesMu);
    c.DtlsLanes = nullptr;
  }
  c.PayloadOutDTLSGate.Shut();
  dSess->Close();
  releaseThreadState();
}

void dtlsChannel(std::shared_ptr<session::ConnSession> cSess) { dtlsChannelWith(cSess, dtlsDialConfig(*cSess)); }

void dtlsChannelWith(std::shared_ptr<session::ConnSession> cSess, const DtlsDialConfig& cfg) {
  session::ConnSession& c = *cSess;
  std::vector<uint8_t> secret;
  if (c.Sess != nullptr) secret.assign(c.Sess->PreMasterSecret.begin(), c.Sess->PreMasterSecret.end());
  SessionStore store({decodeDTLSId(c.Granted.DTLSId), std::move(secret)});
  auto dialed = DtlsConn::Dial(cfg, store);
  if (!dialed) {
    logger::Errorf("dtls channel negotiation error: {}", dialed.error().text());
    c.DtlsSetupChan.TryFire();
    logger::Info("dtls channel exit");
    releaseThreadState();
    return;
  }
  std::shared_ptr<DtlsConn> conn = *dialed;
  // The tunnel closed while the handshake ran: nothing is left to carry.
  if (c.CloseChan.Fired()) {
    c.DtlsSetupChan.TryFire();
    logger::Info("dtls channel exit");
    conn->Close();
    releaseThreadState();
    return;
  }
  // The suite is recorded before the flag, so a close that follows clears it.
  c.SetDTLSCipherSuite(conn->CipherName());
  c.DtlsConnected.store(true);
  c.DtlsSetupChan.TryFire();
  logger::Info("dtls channel negotiation succeeded", {{"suite", conn->CipherName()}, {"resumed", conn->Resumed()}});
  // A tunnel Close that ran before the flag was set did not see it.
  if (c.CloseChan.Fired()) c.DSess->Close();

  session::StartTask("dtls payloadOut to server",
                     [conn, cSess] { payloadOutDTLSToServer(conn, cSess->DSess.get(), cSess); });

  const std::chrono::milliseconds deadline =
      cfg.ReadDeadline.count() > 0 ? cfg.ReadDeadline : std::chrono::milliseconds(session::DTLSReadDeadline(c));
  int probes = 0;  // sent since the last record arrived
  // Data records read from datagrams already received are queued together.
  std::vector<proto::Payload*> in;
  in.reserve(DtlsConn::kBatchRecords);
  auto flush = [&] {
    // Run to completion: an idle tun writer's work is done here, opened
    // records straight to the device. A busy one gets them queued.
    if (c.PayloadInGate.TrySend(c.PayloadIn, in)) {
      in.clear();
      return true;
    }
    size_t sent = c.PayloadIn.SendMany(in, {&c.DSess->CloseChan, &c.CloseChan});
    for (size_t i = sent; i < in.size(); ++i) putPayloadBuffer(in[i]);
    bool ok = sent == in.size();
    in.clear();
    return ok;
  };
  for (;;) {
    if (c.ResetDTLSReadDead.exchange(false) && probes == 0)
      conn->SetReadDeadline(proto::Stream::Clock::now() + deadline);
    proto::Payload* p = getPayloadBuffer();
    auto n = conn->Read(p->bytes());
    if (!n && timedOut(n.error()) && probes < kDeadPathProbes && !c.DSess->CloseChan.Fired()) {
      // Silent for a whole deadline: ask before giving the path up.
      putPayloadBuffer(p);
      ++probes;
      logger::Debugf("dtls silent, probe {} of {}", probes, kDeadPathProbes);
      if (!c.PayloadOutDTLS.TryOffer(&c.DPDRequestDTLS)) c.DPDOwedDTLS.store(true);
      conn->SetReadDeadline(proto::Stream::Clock::now() + cfg.ProbeWait);
      continue;
    }
    if (!n) {
      logger::Errorf("dtls server to payloadIn error: {}", n.error().text());
      putPayloadBuffer(p);
      break;
    }
    if (probes > 0) {
      // Alive after all: back to the ordinary limit.
      probes = 0;
      conn->SetReadDeadline(proto::Stream::Clock::now() + deadline);
    }
    logger::Debug("dtls server to payloadIn");
    p->len = static_cast<uint32_t>(*n);
    DtlsFrame kind = classifyDtlsFrame(p->bytes());
    if (kind == DtlsFrame::Disconnect) {
      putPayloadBuffer(p);
      break;
    }
    c.Stat.BytesReceived.fetch_add(*n, std::memory_order_relaxed);
    if (kind == DtlsFrame::Data) {
      unframeDtlsData(*p);
      in.push_back(p);
    } else if (kind == DtlsFrame::DPDRequest) {
      p->Type = proto::kTypeDPDResponse;
      queue(c.PayloadOutDTLS, p, c);  // on a close the writer is ending anyway; read on
    } else {
      if (kind == DtlsFrame::DPDResponse) logger::Debug("dtls receive DPD-RESP");
      putPayloadBuffer(p);
    }
    if ((!conn->Buffered() || in.size() == DtlsConn::kBatchRecords) && !in.empty() && !flush()) break;
  }
  if (!in.empty()) flush();  // what was read before the end still goes in, unless the tunnel closed
  logger::Info("dtls channel exit");
  conn->Close();
  c.DSess->Close();
  releaseThreadState();
}

}  // namespace velmo::vpn
