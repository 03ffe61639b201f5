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

// Packets a reader takes per wake-up and carries to the next stage itself
// when that stage's writer is idle (sync/send_gate.h): one 64 KB read of the
// device is about 50 segments of a 1333-byte MTU, so a whole read is one
// batch, sealed and sent as one or two UDP_SEGMENT sends (47 datagrams of
// 1,371 bytes fill one). Only a busy writer gets the batch through its queue.
inline constexpr size_t kRunBatch = 64;

}  // namespace velmo::vpn
