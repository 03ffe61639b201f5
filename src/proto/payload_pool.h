// The payload pool shared by every task of every tunnel: records with a
// 2048-byte payload area and 8 bytes of headroom in front of it.
//
//   buf: [ headroom 8 | payload area 2048 ]
//                      ^ start of a fresh record, len 2048, capacity 2048
//
// The headroom is what lets the tun reader take the device's 4-byte family
// header in front of a packet and the TLS writer put the 8-byte CSTP header
// there, with no move and no allocation per packet. It lives here, below the
// session, so a ConnSession can hand back the records still queued when it
// is destroyed.
//
// Safe for concurrent use. Taking from an empty pool allocates; giving back
// to a full pool frees, so the pool never holds more than kPoolMaxFree idle
// records in its shared list, plus a few (kept per thread for cheap
// hand-offs) in each thread that uses it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "proto/payload.h"

namespace velmo::proto {

inline constexpr uint32_t kPayloadSize = 2048;
inline constexpr uint32_t kPayloadHeadroom = 8;
// Enough for the three queues of a few tunnels plus the records in flight.
inline constexpr size_t kPoolMaxFree = 1024;

// A record with Type 0 and a view over the whole payload area.
Payload* PoolGet();
// Takes back a record of this pool (whatever its view now is) and resets it;
// any other record is left untouched. Null is ignored.
void PoolPut(Payload* p);
// True when p was made by PoolGet.
bool PoolOwns(const Payload* p);

struct PoolStats {
  size_t free = 0;       // idle records held
  size_t allocated = 0;  // records ever made
};
PoolStats PoolCounters();

}  // namespace velmo::proto
