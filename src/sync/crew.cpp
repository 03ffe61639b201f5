#include "sync/crew.h"

#include <algorithm>
#include <chrono>

#include "sync/short_lock.h"

namespace velmo::sync {

namespace {

constexpr uint64_t kIndexMask = 0xFFFF;
// Jobs one claim takes: a record's crypto is a microsecond, so claiming
// one at a time would make the shared word the busiest cache line.
constexpr uint64_t kClaim = 2;
// Jobs that make waking one more helper worth it.
constexpr size_t kJobsPerHelper = 12;
// How long a helper with nothing to do watches for the next batch before it
// sleeps: batches of a busy tunnel come tens of microseconds apart, so a
// longer watch mostly burns a core.
constexpr auto kWatch = std::chrono::microseconds(2);

uint32_t generation(uint64_t w) { return static_cast<uint32_t>(w >> 32); }
size_t count(uint64_t w) { return static_cast<size_t>((w >> 16) & kIndexMask); }
size_t next(uint64_t w) { return static_cast<size_t>(w & kIndexMask); }

}  // namespace

Crew::Crew(size_t helpers) : helpers_(helpers) {}

Crew::~Crew() {
  stop_.store(true, std::memory_order_seq_cst);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

size_t Crew::HelpersFor(unsigned cores) { return cores <= 2 ? 0 : std::min<size_t>(3, cores / 2 - 1); }

void Crew::start() {
  threads_.reserve(helpers_);
  for (size_t w = 1; w <= helpers_; ++w) threads_.emplace_back([this, w] { help(w); });
}

bool Crew::work(uint64_t word, size_t w) {
  for (;;) {
    const size_t n = count(word), i = next(word);
    if (i >= n) return false;
    const size_t end = std::min<size_t>(n, i + kClaim);
    // The claim succeeds only while the word is still this batch's: the
    // batch cannot end before the claimed jobs are done, so job_ and ctx_
    // stay those of this batch meanwhile.
    if (work_.compare_exchange_weak(word, word + (end - i), std::memory_order_acq_rel, std::memory_order_acquire)) {
      for (size_t k = i; k < end; ++k) job_(ctx_, base_ + k, w);
      const uint32_t done = done_.fetch_add(static_cast<uint32_t>(end - i), std::memory_order_seq_cst) + (end - i);
      if (done == n && w != 0 && waiting_.load(std::memory_order_seq_cst)) done_.notify_one();
      return true;
    }
  }
}

void Crew::help(size_t w) {
  uint32_t seen = 0;
  for (;;) {
    uint64_t word = work_.load(std::memory_order_acquire);
    if (generation(word) != seen) {
      seen = generation(word);
      while (work(word, w)) word = work_.load(std::memory_order_acquire);
      continue;
    }
    if (stop_.load(std::memory_order_acquire)) return;
    // Nothing new: watch a while, then sleep until the next Run.
    bool changed = false;
    for (auto until = std::chrono::steady_clock::now() + kWatch; std::chrono::steady_clock::now() < until;) {
      for (int k = 0; k < 16; ++k) CpuRelax();
      if (generation(work_.load(std::memory_order_acquire)) != seen) {
        changed = true;
        break;
      }
    }
    if (changed) continue;
    sleepers_.fetch_add(1, std::memory_order_seq_cst);
    const uint32_t ticket = wake_.load(std::memory_order_seq_cst);
    if (generation(work_.load(std::memory_order_seq_cst)) == seen && !stop_.load(std::memory_order_seq_cst))
      wake_.wait(ticket, std::memory_order_seq_cst);
    sleepers_.fetch_sub(1, std::memory_order_seq_cst);
  }
}

void Crew::Run(size_t n, Job job, void* ctx) {
  if (n == 0) return;
  if (helpers_ == 0 || n == 1) {
    for (size_t i = 0; i < n; ++i) job(ctx, i, 0);
    return;
  }
  std::call_once(started_, [this] { start(); });
  for (size_t from = 0; from < n; from += kIndexMask) runSlice(from, std::min<size_t>(n - from, kIndexMask), job, ctx);
}

void Crew::runSlice(size_t base, size_t n, Job job, void* ctx) {
  job_ = job;
  ctx_ = ctx;
  base_ = base;
  done_.store(0, std::memory_order_relaxed);
  const uint64_t gen = generation(work_.load(std::memory_order_relaxed)) + 1;
  const uint64_t word = gen << 32 | uint64_t{n} << 16;
  work_.store(word, std::memory_order_seq_cst);
  wake_.fetch_add(1, std::memory_order_seq_cst);
  // Each woken helper costs a few microseconds of the machine's time: only
  // as many as the batch keeps busy.
  const size_t wanted = std::min<size_t>(helpers_, std::max<size_t>(1, n / kJobsPerHelper));
  const auto asleep = static_cast<size_t>(std::max(0, sleepers_.load(std::memory_order_seq_cst)));
  for (size_t i = 0; i < std::min(wanted, asleep); ++i) wake_.notify_one();
  uint64_t w = word;
  while (work(w, 0)) w = work_.load(std::memory_order_acquire);
  // The last claims may still run on helpers, a job or two each: watch
  // briefly, then sleep until the helper that finishes the batch wakes us.
  for (int spins = 0; spins < 256; ++spins) {
    if (done_.load(std::memory_order_acquire) >= n) return;
    CpuRelax();
  }
  waiting_.store(true, std::memory_order_seq_cst);
  for (uint32_t d = done_.load(std::memory_order_seq_cst); d < n; d = done_.load(std::memory_order_seq_cst))
    done_.wait(d, std::memory_order_seq_cst);
  waiting_.store(false, std::memory_order_relaxed);
}

}  // namespace velmo::sync
