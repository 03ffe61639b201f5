/*
 * Builds CSTP frames inside the records that carry the packets, and cuts received bytes back into
 * such records. Outgoing, frameRecord finds room for the header and putHeader fills it in.
 * Incoming, Space and Commit gather bytes in one pool record, which Next hands to the caller once
 * a frame is whole, taking a fresh one for itself.
 */
#include "vpn/cstp.h"

#include <cstring>

#include <fmt/core.h>

namespace velmo::vpn {
namespace {

void putHeader(uint8_t* at, uint16_t length, uint8_t type) {
  std::memcpy(at, proto::Header.data(), kCstpHeaderLen);
  at[4] = static_cast<uint8_t>(length >> 8);
  at[5] = static_cast<uint8_t>(length & 0xff);
  at[6] = type;
}

}  // namespace

std::span<const uint8_t> frameRecord(proto::Payload& p, std::array<uint8_t, kCstpHeaderLen>& spare) {
  if (p.Type != proto::kTypeData) {
    if (p.capacity() < kCstpHeaderLen) {
      putHeader(spare.data(), 0, p.Type);
      return spare;
    }
    putHeader(p.data(), 0, p.Type);
    p.len = kCstpHeaderLen;
    return p.bytes();
  }
  const uint32_t n = p.len;
  // The header's length field has 16 bits and cannot announce more.
  if (n > 0xffff) return {};
  if (p.start >= kCstpHeaderLen) {
    p.start -= kCstpHeaderLen;
  } else if (p.capacity() >= n + kCstpHeaderLen) {
    // The two ranges can overlap, hence memmove.
    std::memmove(p.data() + kCstpHeaderLen, p.data(), n);
  } else {
    return {};
  }
  putHeader(p.data(), static_cast<uint16_t>(n), proto::kTypeData);
  p.len = n + kCstpHeaderLen;
  return p.bytes();
}

CstpDeframer::CstpDeframer() : cur_(proto::PoolGet()) {}

CstpDeframer::~CstpDeframer() { proto::PoolPut(cur_); }

std::span<uint8_t> CstpDeframer::Space() const {
  size_t end = kMaxFrameLen;
  if (have_ >= kCstpHeaderLen) {
    const uint8_t* d = cur_->data();
    size_t total = kCstpHeaderLen + ((size_t{d[4]} << 8) | d[5]);
    if (total <= kMaxFrameLen) end = total;
  }
  // Bytes past a short frame's end wait for Next(); no room until then.
  return {cur_->data() + have_, end > have_ ? end - have_ : 0};
}

void CstpDeframer::Commit(size_t n) { have_ += n; }

base::Result<proto::Payload*> CstpDeframer::Next() {
  if (have_ < kCstpHeaderLen) return nullptr;
  const uint8_t* d = cur_->data();
  const size_t length = (size_t{d[4]} << 8) | d[5];
  const size_t total = kCstpHeaderLen + length;
  // Tested before waiting for more bytes, as such a frame could never complete here; state is
  // untouched, so a repeated call fails again.
  if (total > kMaxFrameLen)
    return base::Fail(fmt::format("cstp frame of {} bytes does not fit the {}-byte buffer", total, kMaxFrameLen));
  if (have_ < total) return nullptr;

  proto::Payload* frame = cur_;
  const size_t rest = have_ - total;
  cur_ = proto::PoolGet();
  // With 100 bytes gathered and a length of 52, total is 60 and 40 bytes move over.
  if (rest > 0) std::memcpy(cur_->data(), frame->data() + total, rest);
  have_ = rest;

  frame->Type = d[6];
  frame->start += kCstpHeaderLen;
  frame->len = static_cast<uint32_t>(length);
  return frame;
}

}  // namespace velmo::vpn
