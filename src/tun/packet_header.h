// The 4-byte header in front of every packet on the device, and the
// Read/Write offset contract both devices share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error.h"
#include "sync/bounded_queue.h"

namespace velmo::tun {

// Background failures handed to the next Read; capacity 5, never waited for.
using ErrorQueue = sync::BoundedQueue<base::Error>;
inline constexpr size_t kErrorQueueCapacity = 5;

// macOS utun: the address family as a 32-bit big-endian number, 2 (IPv4) or
// 30 (IPv6) chosen by the version nibble of the packet's first byte.
void FillDarwinHeader(std::span<uint8_t, 4> header, uint8_t firstByte);

// Linux tun packet information: 16 bits of flags (0) and the EtherType,
// 0x0800 (IPv4) or 0x86DD (IPv6). The kernel hands the packet to the stack
// by that EtherType, so it must match the packet.
void FillLinuxPacketInfo(std::span<uint8_t, 4> header, uint8_t firstByte);

using FillHeader = void (*)(std::span<uint8_t, 4>, uint8_t);

// Read: a queued background error first, without reading; else one read into
// buf[offset-4, end). Fewer than 4 bytes give 0.
template <class RawRead>
base::Result<size_t> ReadPacket(ErrorQueue& errors, std::span<uint8_t> buf, size_t offset, RawRead&& rawRead) {
  if (auto e = errors.TryReceive()) return base::Fail(std::move(*e));
  if (offset < 4 || offset > buf.size()) return base::Fail("invalid offset");
  base::Result<size_t> n = rawRead(buf.subspan(offset - 4));
  if (!n) return n;
  return *n < 4 ? 0 : *n - 4;
}

// ReadBatch: as ReadPacket, for every buffer; rawReadMany fills raw sizes.
template <class RawReadMany>
base::Result<size_t> ReadPackets(ErrorQueue& errors, std::span<const std::span<uint8_t>> bufs, size_t offset,
                                 std::span<size_t> sizes, RawReadMany&& rawReadMany) {
  if (auto e = errors.TryReceive()) return base::Fail(std::move(*e));
  constexpr size_t kMax = 64;
  std::span<uint8_t> raw[kMax];
  const size_t count = bufs.size() < kMax ? bufs.size() : kMax;
  for (size_t i = 0; i < count; ++i) {
    if (offset < 4 || offset > bufs[i].size()) return base::Fail("invalid offset");
    raw[i] = bufs[i].subspan(offset - 4);
  }
  base::Result<size_t> n = rawReadMany(std::span<const std::span<uint8_t>>(raw, count), sizes);
  if (!n) return n;
  for (size_t i = 0; i < *n; ++i) sizes[i] = sizes[i] < 4 ? 0 : sizes[i] - 4;
  return n;
}

// Write: fill the header in front of buf[offset] and write header and packet
// in one call; the count includes the header.
template <class RawWrite>
base::Result<size_t> WritePacket(FillHeader fill, std::span<uint8_t> buf, size_t offset, RawWrite&& rawWrite) {
  if (offset < 4 || offset >= buf.size()) return base::Fail("invalid offset or empty packet");
  fill(buf.subspan(offset - 4).first<4>(), buf[offset]);
  return rawWrite(std::span<const uint8_t>(buf.subspan(offset - 4)));
}

}  // namespace velmo::tun
