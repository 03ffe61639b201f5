// The tunnel's names for the shared payload pool (proto/payload_pool.h).
//
// getPayloadBuffer: a record with Type 0 and a 2048-byte view, with 8 bytes of
// headroom in front of it. putPayloadBuffer: gives a pool record back whatever
// its view now is; records the pool did not make (the DPD timer's) are left to
// their owner.
#pragma once

#include <cstddef>

#include "proto/payload.h"
#include "proto/payload_pool.h"

namespace velmo::vpn {

inline proto::Payload* getPayloadBuffer() { return proto::PoolGet(); }
inline void putPayloadBuffer(proto::Payload* p) { proto::PoolPut(p); }

// The longest run of packets a reader writes to the next channel itself
// when that channel's writer is idle (sync/send_gate.h): a lone packet saves
// a sleeping thread's wake-up; more at once mean traffic, where reading and
// writing on two threads overlap (runs of up to 4 cost a bulk transfer 2 to
// 9 % of its rate in the same run).
inline constexpr size_t kDirectRun = 1;

}  // namespace velmo::vpn
