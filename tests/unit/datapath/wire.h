// Hand-written CSTP wire bytes for the tests, independent of the code under test.
#pragma once

#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

namespace velmo::fixture {

using Bytes = std::vector<uint8_t>;

// "STF", 1, length (big-endian), type, 0, payload. lengthField < 0: the payload's size.
inline Bytes cstpFrame(uint8_t type, const Bytes& payload, int lengthField = -1) {
  unsigned len = lengthField < 0 ? static_cast<unsigned>(payload.size()) : static_cast<unsigned>(lengthField);
  Bytes f{'S', 'T', 'F', 1, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len & 0xff), type, 0};
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

// n bytes that differ from packet to packet.
inline Bytes packet(size_t n, uint32_t tag) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((tag * 131 + i * 7) & 0xff);
  return b;
}

inline void append(Bytes& to, const Bytes& b) { to.insert(to.end(), b.begin(), b.end()); }

// Polls pred until it holds or the bound passes; no assertion on time.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace velmo::fixture
