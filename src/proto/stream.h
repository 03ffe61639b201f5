// A byte transport the channels read and write: the gateway's TLS
// connection, the DTLS connection, or a test transport.
//
// Contract: one reader thread and one writer thread may use a stream at the
// same time. Close may be called from any thread, any number of times; it
// makes a blocked Read or Write return an error promptly.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/error.h"

namespace velmo::proto {

class Stream {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~Stream() = default;

  // One read: at least one byte, at most p.size(); for TLS at most one
  // record's plaintext, for DTLS exactly one datagram's. An error at end of
  // stream, after the read deadline, or after Close.
  virtual base::Result<size_t> Read(std::span<uint8_t> p) = 0;
  // True when the next Read will not wait: bytes are already received. A
  // reader hands what it gathered on when this turns false. The reader's.
  virtual bool ReadBuffered() const { return false; }
  // Writes all of p (for DTLS: one datagram) or fails.
  virtual base::Result<size_t> Write(std::span<const uint8_t> p) = 0;
  // Reads after t fail with a timeout error. Clock::time_point::max() for none.
  virtual void SetReadDeadline(Clock::time_point t) = 0;
  virtual void Close() = 0;
};

}  // namespace velmo::proto
