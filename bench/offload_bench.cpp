// The tun reader's segmentation of a 64 KB GSO packet and the checksum it
// computes per segment, each beside a reference measured in the same run:
// cutting against plain copies of the same bytes, the checksum against the
// one-word-at-a-time form of RFC 1071.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "tun/offload.h"

using namespace velmo;

namespace {

constexpr size_t kMss = 1281;  // 1,333-byte MTU, TCP timestamps
constexpr size_t kPayload = 51 * kMss;

// A GSO TCP/IPv4 packet as the kernel hands it over.
std::vector<uint8_t> gsoPacket() {
  std::vector<uint8_t> p = {0x45, 0,    0,  0,   0x12, 0x34, 0x40, 0,    64,   6,    0,    0, 198,
                            18,   100,  10, 198, 19,   0,    10,   0x9c, 0x40, 0x14, 0x51, 0, 0,
                            0x03, 0xe8, 0,  0,   0,    7,    0x80, 0x10, 0x01, 0xf6, 0,    0, 0,
                            0,    1,    1,  8,   10,   1,    2,    3,    4,    5,    6,    7, 8};
  p.resize(p.size() + kPayload, 0x5a);
  return p;
}

tun::VnetHeader gsoHeader() {
  tun::VnetHeader h;
  h.flags = tun::kVnetNeedsCsum;
  h.gsoType = tun::kVnetGsoTcpV4;
  h.hdrLen = 52;
  h.gsoSize = kMss;
  h.csumStart = 20;
  h.csumOffset = 16;
  return h;
}

void BM_SegmentGso64K(benchmark::State& state) {
  const auto p = gsoPacket();
  const auto h = gsoHeader();
  std::vector<uint8_t> out(2048);
  const size_t n = tun::GsoSegments(h, p);
  for (auto _ : state) {
    for (size_t i = 0; i < n; ++i) benchmark::DoNotOptimize(tun::GsoSegment(h, p, i, out).data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}
BENCHMARK(BM_SegmentGso64K);

// Reference: copying the same segments out without touching their headers.
void BM_SegmentCopyReference(benchmark::State& state) {
  const auto p = gsoPacket();
  std::vector<uint8_t> out(2048);
  for (auto _ : state) {
    for (size_t at = 52; at < p.size(); at += kMss) {
      std::memcpy(out.data(), p.data(), 52);
      std::memcpy(out.data() + 52, p.data() + at, std::min(kMss, p.size() - at));
      benchmark::ClobberMemory();
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kPayload));
}
BENCHMARK(BM_SegmentCopyReference);

void BM_Checksum(benchmark::State& state) {
  std::vector<uint8_t> b(kMss + 32, 0xa7);
  for (auto _ : state) benchmark::DoNotOptimize(tun::ChecksumFold(tun::ChecksumAdd(b, 0)));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_Checksum);

// Reference: RFC 1071 one 16-bit word at a time.
void BM_ChecksumWordReference(benchmark::State& state) {
  std::vector<uint8_t> b(kMss + 32, 0xa7);
  for (auto _ : state) {
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < b.size(); i += 2) sum += uint32_t(b[i] << 8 | b[i + 1]);
    while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_ChecksumWordReference);

// Joining the same 51 segments into one GSO write (headers only are touched).
void BM_PlanTunWrites(benchmark::State& state) {
  const auto p = gsoPacket();
  const auto h = gsoHeader();
  const size_t n = tun::GsoSegments(h, p);
  std::vector<std::vector<uint8_t>> segs(n, std::vector<uint8_t>(2048));
  std::vector<std::span<uint8_t>> spans;
  std::vector<tun::TunWrite> plan;
  for (auto _ : state) {
    state.PauseTiming();
    spans.clear();
    for (size_t i = 0; i < n; ++i) spans.push_back(tun::GsoSegment(h, p, i, segs[i]));
    plan.clear();
    state.ResumeTiming();
    tun::PlanTunWrites(spans, plan);
    benchmark::DoNotOptimize(plan.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_PlanTunWrites);

}  // namespace
