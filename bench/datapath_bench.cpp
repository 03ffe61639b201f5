// Framing, deframing, sealing and queue hand-off of the data path, each
// beside a reference measured in the same run: framing by moving the packet
// (the form without headroom), deframing against a plain copy of the same
// bytes, a DTLS record sealed against the bare cipher over the same bytes
// (what is left is the per-record set-up: nonce, AAD, tag), sealing and
// opening with OpenSSL beside libipsec-mb, and
// the tunnel queue against a queue that notifies on every hand-off.
#include <benchmark/benchmark.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "dtls/record.h"
#include "session/session.h"
#include "sync/bounded_queue.h"
#include "vpn/buffer.h"
#include "vpn/cstp.h"

#include <openssl/evp.h>

using namespace velmo;

namespace {

constexpr uint32_t kPacket = 1333;

void BM_FrameInPlace(benchmark::State& state) {
  proto::Payload* p = vpn::getPayloadBuffer();
  std::array<uint8_t, 8> spare{};
  const uint32_t start = p->start;
  for (auto _ : state) {
    p->start = start;
    p->len = kPacket;
    benchmark::DoNotOptimize(vpn::frameRecord(*p, spare).data());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
  vpn::putPayloadBuffer(p);
}
BENCHMARK(BM_FrameInPlace);

// Reference: the same frame built by moving the packet up by 8 bytes.
void BM_FrameByMoveReference(benchmark::State& state) {
  std::vector<uint8_t> buf(2048);
  for (auto _ : state) {
    proto::Payload r{0, buf.data(), 2048, 0, kPacket};
    benchmark::DoNotOptimize(vpn::frameRecord(r, *reinterpret_cast<std::array<uint8_t, 8>*>(buf.data())).data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPacket);
}
BENCHMARK(BM_FrameByMoveReference);

dtls::GcmKey benchKey() {
  dtls::GcmKey k;
  k.keyLen = 32;  // the bench's gateway picks AES-256-GCM
  for (size_t i = 0; i < k.key.size(); ++i) k.key[i] = static_cast<uint8_t>(i * 7 + 1);
  k.salt = {1, 2, 3, 4};
  return k;
}

// A record sealed and a record opened with each AES-GCM engine, the
// process's pick and OpenSSL side by side.
void BM_SealRecord(benchmark::State& state, dtls::AesGcmEngine engine) {
  dtls::Sealer sealer(benchKey(), engine);
  if (!sealer.ok()) {
    state.SkipWithError("engine not usable here");
    return;
  }
  std::vector<uint8_t> packet(kPacket + 1, 0x45), out(kPacket + 1 + dtls::kDtlsSealOverhead);
  uint64_t seq = 0;
  for (auto _ : state) benchmark::DoNotOptimize(sealer.Seal(1, ++seq, 23, packet, out.data()));
  state.SetBytesProcessed(int64_t(state.iterations()) * (kPacket + 1));
}
BENCHMARK_CAPTURE(BM_SealRecord, openssl, dtls::AesGcmEngine::OpenSsl);
BENCHMARK_CAPTURE(BM_SealRecord, ipsec_mb, dtls::AesGcmEngine::IpsecMb);

// 1,024 records sealed beforehand, each opened once by a reader made afresh
// (outside the timing) every round, so each passes the replay check too.
void BM_OpenRecord(benchmark::State& state, dtls::AesGcmEngine engine) {
  const dtls::GcmKey k = benchKey();
  auto sender = dtls::DtlsRecords::WithKeys(k, k, 1, 1, 0, engine);
  if (sender == nullptr) {
    state.SkipWithError("engine not usable here");
    return;
  }
  std::vector<uint8_t> packet(kPacket + 1, 0x45), out(kPacket + 1);
  std::vector<std::vector<uint8_t>> records(1024, std::vector<uint8_t>(kPacket + 1 + dtls::kDtlsSealOverhead));
  for (auto& r : records) sender->Seal(23, packet, r.data());
  size_t i = 0;
  std::unique_ptr<dtls::DtlsRecords> reader;
  for (auto _ : state) {
    if (i % records.size() == 0) {
      state.PauseTiming();
      reader = dtls::DtlsRecords::WithKeys(k, k, 1, 1, 0, engine);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(reader->Open(records[i++ % records.size()], out).length);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (kPacket + 1));
}
BENCHMARK_CAPTURE(BM_OpenRecord, openssl, dtls::AesGcmEngine::OpenSsl);
BENCHMARK_CAPTURE(BM_OpenRecord, ipsec_mb, dtls::AesGcmEngine::IpsecMb);

// Reference: the same bytes through the keyed cipher, no per-record set-up.
void BM_SealCipherOnlyReference(benchmark::State& state) {
  dtls::GcmKey k = benchKey();
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  uint8_t nonce[12] = {};
  EVP_EncryptInit_ex(ctx, cipher, nullptr, k.key.data(), nonce);
  std::vector<uint8_t> packet(kPacket + 1, 0x45), out(kPacket + 1);
  int len = 0;
  for (auto _ : state) {
    EVP_EncryptUpdate(ctx, out.data(), &len, packet.data(), static_cast<int>(packet.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (kPacket + 1));
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_SealCipherOnlyReference);

std::vector<uint8_t> frames(size_t count) {
  std::vector<uint8_t> s;
  for (size_t i = 0; i < count; ++i) {
    uint8_t h[8] = {'S', 'T', 'F', 1, kPacket >> 8, kPacket & 0xff, 0, 0};
    s.insert(s.end(), h, h + 8);
    s.resize(s.size() + kPacket, static_cast<uint8_t>(i));
  }
  return s;
}

// Frames coalesced into 16 KB records, fed through the deframer as the
// reader does (the copy into Space() stands for the TLS read).
void BM_Deframe(benchmark::State& state) {
  const auto stream = frames(64);
  const size_t piece = static_cast<size_t>(state.range(0));
  vpn::CstpDeframer d;
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size();) {
      size_t end = std::min(stream.size(), at + piece);
      while (at < end) {
        auto space = d.Space();
        size_t n = std::min(space.size(), end - at);
        std::memcpy(space.data(), stream.data() + at, n);
        at += n;
        d.Commit(n);
        while (auto f = d.Next()) {
          if (*f == nullptr) break;
          vpn::putPayloadBuffer(*f);
        }
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_Deframe)->Arg(kPacket + 8)->Arg(16384);

void BM_DeframeCopyReference(benchmark::State& state) {
  const auto stream = frames(64);
  std::vector<uint8_t> out(2048);
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kPacket + 8) {
      std::memcpy(out.data(), stream.data() + at, kPacket + 8);
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_DeframeCopyReference);

// One producer, one consumer, a bounded number of records per run.
constexpr int kHandOffs = 200000;

void BM_QueueHandOff(benchmark::State& state) {
  for (auto _ : state) {
    session::PayloadQueue q(session::kQueueCapacity);
    sync::CloseSignal never;
    proto::Payload rec;
    std::thread producer([&] {
      for (int i = 0; i < kHandOffs; ++i) q.Send(&rec, never);
    });
    for (int i = 0; i < kHandOffs; ++i) benchmark::DoNotOptimize(q.Receive(never));
    producer.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kHandOffs);
}
BENCHMARK(BM_QueueHandOff)->UseRealTime()->Unit(benchmark::kMillisecond);

constexpr size_t kBatch = 16;  // the tun reader's batch

// The tun reader's way: batches in, the writer's way: batches out.
void BM_QueueBatchHandOff(benchmark::State& state) {
  for (auto _ : state) {
    session::PayloadQueue q(session::kQueueCapacity);
    sync::CloseSignal never;
    proto::Payload rec;
    std::thread producer([&] {
      std::array<proto::Payload*, kBatch> batch;
      batch.fill(&rec);
      for (int i = 0; i < kHandOffs; i += int(kBatch)) q.SendMany(batch, {&never});
    });
    std::vector<proto::Payload*> out;
    out.reserve(32);
    for (int got = 0; got < kHandOffs;) {
      out.clear();
      got += int(q.ReceiveMany(out, 32, never));
    }
    producer.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kHandOffs);
}
BENCHMARK(BM_QueueBatchHandOff)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference: the plain form that notifies the other side on every hand-off.
class NotifyingQueue {
 public:
  void Send(proto::Payload* p) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return q_.size() < session::kQueueCapacity; });
    q_.push_back(p);
    notEmpty_.notify_one();
  }
  proto::Payload* Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return !q_.empty(); });
    auto* p = q_.front();
    q_.pop_front();
    notFull_.notify_one();
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<proto::Payload*> q_;
};

void BM_QueueHandOffNotifyingReference(benchmark::State& state) {
  for (auto _ : state) {
    NotifyingQueue q;
    proto::Payload rec;
    std::thread producer([&] {
      for (int i = 0; i < kHandOffs; ++i) q.Send(&rec);
    });
    for (int i = 0; i < kHandOffs; ++i) benchmark::DoNotOptimize(q.Receive());
    producer.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kHandOffs);
}
BENCHMARK(BM_QueueHandOffNotifyingReference)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
