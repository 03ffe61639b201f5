// Hand-offs between the data path's threads, each beside a reference
// measured in the same run: the pool's per-thread records against one
// shared list under a mutex, the short lock against a mutex, and the round
// trip of one packet to a sleeping thread and back (what a ping pays per
// hand-off) against the same over two eventfds in poll. The queue's batch
// forms are in the datapath bench, beside one record per call.
#include <benchmark/benchmark.h>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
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

// One packet's trip to a thread that sleeps, and back, as a ping crosses the
// tunnel: the partner has slept long past the queue's short watch before
// each packet. Iteration time is the round trip alone (two wake-ups).
void BM_QueueWakeRoundTrip(benchmark::State& state) {
  session::PayloadQueue there(session::kQueueCapacity), back(session::kQueueCapacity);
  sync::CloseSignal done;
  proto::Payload rec;
  std::thread partner([&] {
    while (auto p = there.Receive(done)) back.Send(*p, done);
  });
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    there.Send(&rec, done);
    benchmark::DoNotOptimize(back.Receive(done));
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  done.Fire();
  partner.join();
}
BENCHMARK(BM_QueueWakeRoundTrip)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Reference: the same round trip over two eventfds, each side blocked in
// poll as a thread waiting on a socket or the tun device is.
void BM_PollWakeRoundTripReference(benchmark::State& state) {
  int there = ::eventfd(0, EFD_NONBLOCK), back = ::eventfd(0, EFD_NONBLOCK);
  auto wait = [](int fd) {
    pollfd p{fd, POLLIN, 0};
    uint64_t v;
    while (::read(fd, &v, sizeof v) != sizeof v) ::poll(&p, 1, -1);
    return v;
  };
  auto post = [](int fd, uint64_t v) { benchmark::DoNotOptimize(::write(fd, &v, sizeof v)); };
  std::thread partner([&] {
    while (wait(there) == 1) post(back, 1);
  });
  for (auto _ : state) {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    auto t0 = std::chrono::steady_clock::now();
    post(there, 1);
    wait(back);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  post(there, 2);
  partner.join();
  ::close(there);
  ::close(back);
}
BENCHMARK(BM_PollWakeRoundTripReference)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace
