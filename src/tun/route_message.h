// The macOS routing-socket messages the route listener acts on, and the
// retry schedule of its interface lookup.
#pragma once

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"

namespace velmo::tun {

// Interface-information messages (type 14) about the given interface index
// (16 bits at bytes 12..13, host order); shorter messages are skipped.
bool IsInterfaceMessageFor(std::span<const uint8_t> msg, uint16_t ifIndex);

inline constexpr int kLookupAttempts = 20;
inline constexpr int kLookupOutOfMemory = 12;  // ENOMEM: the kernel's table was busy

// The wait after failed attempt i: i × 1 s / 3 (0, 333 333 333 ns, ...).
inline std::chrono::nanoseconds LookupRetryDelay(int attempt) {
  return std::chrono::nanoseconds(int64_t(attempt) * 1'000'000'000 / 3);
}

// Up to 20 attempts; only the out-of-memory failure is tried again, after
// the delay above. lookup() returns base::Result<T> and sets *errnoOut on
// failure.
template <class T, class Lookup, class Sleep>
base::Result<T> RetryInterfaceByIndex(Lookup&& lookup, Sleep&& sleep) {
  base::Result<T> last = base::Fail("interface lookup not attempted");
  for (int i = 0; i < kLookupAttempts; ++i) {
    int err = 0;
    last = lookup(&err);
    if (last || err != kLookupOutOfMemory) return last;
    sleep(LookupRetryDelay(i));
  }
  return last;
}

}  // namespace velmo::tun
