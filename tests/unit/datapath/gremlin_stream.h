// GremlinStream: an in-memory stand-in for the gateway's TLS connection that
// splits and coalesces bytes. What the test pushes as the gateway comes out
// of Read in pieces of random size; pushes that pile up before a Read come out
// together. Reads honour the read deadline; Close fails pending and later
// reads and writes. Everything the client writes is kept for the test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <random>
#include <span>
#include <vector>

#include "proto/stream.h"

namespace velmo::fixture {

class GremlinStream : public proto::Stream {
 public:
  // maxPiece 0: a Read returns all it can (no splitting).
  explicit GremlinStream(uint32_t seed, size_t maxPiece = 3000) : rng_(seed), maxPiece_(maxPiece) {}

  // The gateway's side.
  void Push(std::span<const uint8_t> bytes);
  void PushEOF();
  std::vector<uint8_t> Written() const;
  size_t Writes() const;
  bool Closed() const;
  // While held, writes wait (at most 20 s), as behind a full send window.
  void HoldWrites(bool hold);
  // Waits, with a bound, until the client wrote at least n bytes.
  bool WaitWritten(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(20)) const;

  // The client's side.
  base::Result<size_t> Read(std::span<uint8_t> p) override;
  // Bytes pushed and not read yet, as a connection's received bytes: the
  // reader gathers frames across such reads.
  bool ReadBuffered() const override;
  base::Result<size_t> Write(std::span<const uint8_t> p) override;
  void SetReadDeadline(Clock::time_point t) override;
  void Close() override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<uint8_t> in_;  // guarded by mu_, as is everything below
  std::vector<uint8_t> written_;
  size_t writes_ = 0;
  bool eof_ = false;
  bool closed_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::mt19937 rng_;
  size_t maxPiece_;
  bool held_ = false;
};

}  // namespace velmo::fixture
