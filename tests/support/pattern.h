// The bytes of a bulk transfer: a fixed pseudo-random stream from a seed, so
// both ends can make or check it without storing it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmo::support {

class Pattern {
 public:
  explicit Pattern(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ull + 1) {}
  void Fill(uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (left_ == 0) {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 7;
        s_ ^= s_ << 17;
        word_ = s_;
        left_ = 8;
      }
      p[i] = static_cast<uint8_t>(word_);
      word_ >>= 8;
      --left_;
    }
  }

 private:
  uint64_t s_;
  uint64_t word_ = 0;
  int left_ = 0;
};

}  // namespace velmo::support
