// The tunnel's names for the shared payload pool (proto/payload_pool.h).
//
// getPayloadBuffer: a record with Type 0 and a 2048-byte view, with 8 bytes of
// headroom in front of it. putPayloadBuffer: gives a pool record back whatever
// its view now is; records the pool did not make (the DPD timer's) are left to
// their owner.
#pragma once

#include "proto/payload.h"
#include "proto/payload_pool.h"

namespace velmo::vpn {

inline proto::Payload* getPayloadBuffer() { return proto::PoolGet(); }
inline void putPayloadBuffer(proto::Payload* p) { proto::PoolPut(p); }

}  // namespace velmo::vpn
