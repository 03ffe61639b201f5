// A few helper threads that share the independent jobs of one batch with the
// thread that has the batch, such as sealing or opening the records of one
// system call's worth of datagrams: the tunnel is one flow, so its crypto
// spreads over cores only within a batch. The caller takes part and Run
// returns when every job has run, so the batch goes out in order.
//
//   Run(n, job) ─► work word (generation, n, next) ─► helpers and caller claim
//        jobs two at a time ─► done == n ─► return
//
// A helper that finds no work watches for the next batch about 2 µs, then
// sleeps; a Run wakes sleepers only when there are any. Helpers start on the first Run that has more than
// one job, so a tunnel that never carries traffic has none.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace velmo::sync {

class Crew {
 public:
  // Job i of a batch, on worker w (0 is the caller, 1.. the helpers): a
  // worker runs one job at a time, so per-worker state indexed by w needs
  // no lock.
  using Job = void (*)(void* ctx, size_t i, size_t w);

  // helpers 0: every job runs on the caller.
  explicit Crew(size_t helpers);
  ~Crew();
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  // The worker indexes a job can see: helpers + 1.
  size_t Workers() const { return helpers_ + 1; }
  // Runs job(ctx, i, w) once for each i < n, then returns. One Run at a time.
  void Run(size_t n, Job job, void* ctx);

  // Helpers for a machine of `cores` cores: none on two, up to 3.
  static size_t HelpersFor(unsigned cores);

 private:
  void start();
  void help(size_t w);
  void runSlice(size_t base, size_t n, Job job, void* ctx);
  // Claims and runs jobs of the batch in word; false when none was left.
  bool work(uint64_t word, size_t w);

  const size_t helpers_;
  std::once_flag started_;
  std::vector<std::thread> threads_;

  // generation (32 bits) | n (16) | next job (16): a claim names its batch.
  std::atomic<uint64_t> work_{0};
  std::atomic<uint32_t> done_{0};
  std::atomic<bool> waiting_{false};  // the caller sleeps on done_
  // Written before the batch's word, read by a worker after its claim.
  Job job_ = nullptr;
  void* ctx_ = nullptr;
  size_t base_ = 0;  // a batch of more than the word holds runs in slices

  std::atomic<uint32_t> wake_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};
};

// Run with a callable: Each(crew, n, f) calls f(i, w) for each job.
template <class F>
void Each(Crew& crew, size_t n, F& f) {
  crew.Run(
      n, [](void* c, size_t i, size_t w) { (*static_cast<F*>(c))(i, w); }, &f);
}

}  // namespace velmo::sync
