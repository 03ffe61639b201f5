// A mutex for critical sections of a microsecond or two, such as one
// record's encryption under a shared OpenSSL object: a thread that finds it
// taken retries for a while before it sleeps. With a plain mutex every
// collision cost both threads a futex round trip (sleep, then a wake system
// call and a context switch), several times the section itself.
#pragma once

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
    for (int i = 0; i < kTries; ++i) {
      if (mu_.try_lock()) return;
      CpuRelax();
    }
    mu_.lock();
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  // Retries before sleeping: about 5 µs (a pause took 24 ns on the lab's
  // machine), a few times the sections this lock is for.
  static constexpr int kTries = 200;

  std::mutex mu_;
};

}  // namespace velmo::sync
