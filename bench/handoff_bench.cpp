// Hand-offs between the data path's threads, each beside a reference
// measured in the same run: the queue's batch forms against one record per
// call (the datapath bench's BM_QueueHandOff), and the pool's per-thread
// records against one shared list under a mutex.
#include <benchmark/benchmark.h>

#include <array>
#include <mutex>
#include <thread>
#include <vector>

#include "proto/payload_pool.h"
#include "session/session.h"
#include "sync/bounded_queue.h"
#include "sync/short_lock.h"

using namespace velmo;

namespace {

constexpr int kHandOffs = 200000;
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

// Reference: one record per call on the same queue.
void BM_QueueSingleHandOffReference(benchmark::State& state) {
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
BENCHMARK(BM_QueueSingleHandOffReference)->UseRealTime()->Unit(benchmark::kMillisecond);

// Records taken on one thread and given back on another, as the tun reader
// and the channel writer do.
void BM_PoolAcrossThreads(benchmark::State& state) {
  for (auto _ : state) {
    session::PayloadQueue q(session::kQueueCapacity);
    sync::CloseSignal never;
    std::thread taker([&] {
      for (int i = 0; i < kHandOffs; ++i) q.Send(proto::PoolGet(), never);
    });
    std::vector<proto::Payload*> out;
    for (int got = 0; got < kHandOffs;) {
      out.clear();
      got += int(q.ReceiveMany(out, 32, never));
      for (auto* p : out) proto::PoolPut(p);
    }
    taker.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kHandOffs);
}
BENCHMARK(BM_PoolAcrossThreads)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reference: the same traffic through one shared free list under a mutex.
class SharedList {
 public:
  proto::Payload* Get() {
    std::lock_guard lock(mu_);
    if (free_.empty()) return new proto::Payload;
    auto* p = free_.back();
    free_.pop_back();
    return p;
  }
  void Put(proto::Payload* p) {
    std::lock_guard lock(mu_);
    free_.push_back(p);
  }
  ~SharedList() {
    for (auto* p : free_) delete p;
  }

 private:
  std::mutex mu_;
  std::vector<proto::Payload*> free_;
};

void BM_PoolSharedListReference(benchmark::State& state) {
  SharedList list;
  for (auto _ : state) {
    session::PayloadQueue q(session::kQueueCapacity);
    sync::CloseSignal never;
    std::thread taker([&] {
      for (int i = 0; i < kHandOffs; ++i) q.Send(list.Get(), never);
    });
    std::vector<proto::Payload*> out;
    for (int got = 0; got < kHandOffs;) {
      out.clear();
      got += int(q.ReceiveMany(out, 32, never));
      for (auto* p : out) list.Put(p);
    }
    taker.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kHandOffs);
}
BENCHMARK(BM_PoolSharedListReference)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two threads taking turns on one lock for a short section, as the DTLS
// reader and writer do around each record.
template <class Lock>
void contended(benchmark::State& state) {
  constexpr int kSections = 200000;
  for (auto _ : state) {
    Lock mu;
    uint64_t shared = 0;
    auto work = [&] {
      for (int i = 0; i < kSections; ++i) {
        std::lock_guard lock(mu);
        for (int k = 0; k < 200; ++k) benchmark::DoNotOptimize(shared += uint64_t(k));
      }
    };
    std::thread other(work);
    work();
    other.join();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * 2 * kSections);
}
void BM_ShortLockContended(benchmark::State& state) { contended<sync::ShortLock>(state); }
BENCHMARK(BM_ShortLockContended)->UseRealTime()->Unit(benchmark::kMillisecond);
void BM_MutexContendedReference(benchmark::State& state) { contended<std::mutex>(state); }
BENCHMARK(BM_MutexContendedReference)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
