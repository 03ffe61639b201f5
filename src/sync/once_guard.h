// Runs a function once, whoever calls. A call made while the first still runs
// waits for it; a later call returns at once. A first run that throws still
// counts as done.
#pragma once

#include <atomic>
#include <mutex>

namespace velmo::sync {

class OnceGuard {
 public:
  template <class F>
  void Do(F&& f) {
    if (done_.load(std::memory_order_acquire)) return;
    std::lock_guard lock(mu_);
    if (done_.load(std::memory_order_relaxed)) return;
    struct MarkDone {
      std::atomic<bool>& d;
      ~MarkDone() { d.store(true, std::memory_order_release); }
    } mark{done_};
    f();
  }
  bool Done() const { return done_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> done_{false};
  std::mutex mu_;
};

}  // namespace velmo::sync
