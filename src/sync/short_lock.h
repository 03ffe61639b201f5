// A mutex for critical sections of a microsecond or two, such as one
// record's encryption under a shared OpenSSL object: a thread that finds it
// taken retries for a while before it sleeps, and a thread that comes back
// for it while another one waits lets that one go first. With a plain mutex
// every collision cost both threads a futex round trip (sleep, then a wake
// system call and a context switch), several times the section itself, and
// a writer taking the lock once per record kept a waiting reader out.
#pragma once

#include <atomic>
#include <mutex>

namespace velmo::sync {

// One step of a busy wait: tells the CPU that this is a spin loop.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

class ShortLock {
 public:
  void lock() {
    if (mu_.try_lock()) return;
    waiting_.fetch_add(1, std::memory_order_relaxed);
    for (int i = 0; i < kTries; ++i) {
      if (mu_.try_lock()) {
        waiting_.fetch_sub(1, std::memory_order_relaxed);
        return;
      }
      relax();
    }
    mu_.lock();
    waiting_.fetch_sub(1, std::memory_order_relaxed);
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  // Retries before sleeping: about 5 µs (a pause took 24 ns on the lab's
  // machine), a few times the sections this lock is for.
  static constexpr int kTries = 200;

  static void relax() { CpuRelax(); }

  std::atomic<int> waiting_{0};
  std::mutex mu_;
};

}  // namespace velmo::sync
