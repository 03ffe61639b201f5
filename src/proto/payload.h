// One unit of tunnel traffic: a CSTP type byte and a view onto a byte buffer.
//
// Records travel between tasks by pointer over the ConnSession queues; one
// holder at a time. Pooled records go back to the payload pool; the few
// records that are not pooled (the DPD timer's) belong to their ConnSession.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace velmo::proto {

struct Payload {
  uint8_t Type = 0;  // CSTP packet type; 0 for IP data

  // The view: buf[start, start+len) of a buffer of bufSize bytes.
  uint8_t* buf = nullptr;
  uint32_t bufSize = 0;
  uint32_t start = 0;
  uint32_t len = 0;

  uint8_t* data() const { return buf + start; }
  // The bytes from the view's start to the end of the buffer.
  uint32_t capacity() const { return bufSize - start; }
  std::span<uint8_t> bytes() const { return {data(), len}; }
};

using PayloadRef = Payload*;

// The CSTP header: "STF", version 1, length 0, type 0, reserved 0.
inline constexpr std::array<uint8_t, 8> Header{0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x00, 0x00};

// CSTP packet types.
enum : uint8_t {
  kTypeData = 0,
  kTypeDPDRequest = 3,
  kTypeDPDResponse = 4,
  kTypeDisconnect = 5,
  kTypeKeepalive = 7,
};

}  // namespace velmo::proto
