// A Stream over bytes held in memory, handed out in reads of at most step
// bytes, then "EOF": the gateway's answer as the readers see it, with record
// boundaries wherever the step puts them.
#pragma once

#include <algorithm>
#include <cstring>
#include <span>

#include "proto/http.h"
#include "proto/stream.h"

namespace velmo::fuzz {

class ByteStream final : public proto::Stream {
 public:
  ByteStream(std::span<const uint8_t> bytes, size_t step) : rest_(bytes), step_(std::max<size_t>(step, 1)) {}

  base::Result<size_t> Read(std::span<uint8_t> p) override {
    if (rest_.empty()) return base::Fail(std::string(proto::kEOF));
    size_t n = std::min({p.size(), step_, rest_.size()});
    std::memcpy(p.data(), rest_.data(), n);
    rest_ = rest_.subspan(n);
    return n;
  }
  base::Result<size_t> Write(std::span<const uint8_t> p) override { return p.size(); }
  void SetReadDeadline(Clock::time_point) override {}
  void Close() override { rest_ = {}; }

 private:
  std::span<const uint8_t> rest_;
  size_t step_;
};

// A read size that varies with the input, so the same bytes also arrive cut
// differently as the fuzzer grows or shrinks them.
inline size_t StepFor(size_t size) { return size % 3 == 0 ? 4096 : 1 + size % 97; }

}  // namespace velmo::fuzz
