// CSTP framing on the TLS stream, with no I/O: frames are built in the
// record's own buffer on the way out and cut out of the byte stream on the
// way in.
//
//   0      3   4         6     7     8
//   | STF  | 1 | length  | type| 0   | payload (length bytes) |
//
// The receive side reads the stream as a stream: a gateway may put two frames
// in one TLS record or one frame across two, so the deframer gathers the
// 8-byte header and then exactly its length, across reads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "proto/payload.h"
#include "proto/payload_pool.h"

namespace velmo::vpn {

inline constexpr size_t kCstpHeaderLen = 8;
// A received frame, header included, must fit one payload area.
inline constexpr size_t kMaxFrameLen = proto::kPayloadSize;

// Turns a queued record into its frame and returns the bytes to write.
// Data (Type 0): the header goes into the headroom in front of the packet
// (or, without headroom, the packet moves up by 8). Control types: the
// 8-byte header alone, in the record's buffer when it holds 8 bytes, else
// in spare. Empty when a data record has no room for its header.
std::span<const uint8_t> frameRecord(proto::Payload& p, std::array<uint8_t, kCstpHeaderLen>& spare);

// Cuts frames out of the received byte stream, into pooled records:
//
//   for (;;) { n = read(d.Space()); d.Commit(n); while (f = d.Next()) use(f); }
//
// A frame that arrives whole in one read stays in the record it was read
// into; only bytes that follow it in the same read are copied, to the start
// of the next record. Once a header is known, Space() stops at the frame's
// end, so such copies happen only where a read ran past an unknown header.
class CstpDeframer {
 public:
  CstpDeframer();
  ~CstpDeframer();
  CstpDeframer(const CstpDeframer&) = delete;
  CstpDeframer& operator=(const CstpDeframer&) = delete;

  // Where the next read goes; never empty while Next() has nothing to give.
  std::span<uint8_t> Space() const;
  // n bytes were read into Space().
  void Commit(size_t n);
  // The next whole frame: a pool record whose Type is the frame's type byte
  // and whose view holds its payload, with the header in the bytes in front.
  // The caller owns it. Null when more bytes are needed; an error when a
  // header announces a frame longer than kMaxFrameLen.
  base::Result<proto::Payload*> Next();
  // Bytes of a frame not yet complete.
  size_t Pending() const { return have_; }

 private:
  proto::Payload* cur_;  // frame area at cur_->data(), kMaxFrameLen bytes
  size_t have_ = 0;
};

}  // namespace velmo::vpn
