#include "proto/payload_pool.h"

#include <cstddef>
#include <mutex>
#include <new>

namespace velmo::proto {
namespace {

// The record and its buffer in one allocation; the Payload comes first so a
// Payload* of this pool converts back to its block.
struct Block {
  Payload p;
  Block* next = nullptr;
  alignas(16) uint8_t storage[kPayloadHeadroom + kPayloadSize];
};

Block* blockOf(const Payload* p) { return reinterpret_cast<Block*>(const_cast<Payload*>(p)); }

void reset(Block* b) {
  b->p.Type = 0;
  b->p.buf = b->storage;
  b->p.bufSize = sizeof b->storage;
  b->p.start = kPayloadHeadroom;
  b->p.len = kPayloadSize;
}

class Pool {
 public:
  Payload* Get() {
    Block* b = nullptr;
    {
      std::lock_guard lock(mu_);
      if (head_ != nullptr) {
        b = head_;
        head_ = b->next;
        --free_;
      }
    }
    if (b == nullptr) {
      b = new Block;
      std::lock_guard lock(mu_);
      ++allocated_;
    }
    b->next = nullptr;
    reset(b);
    return &b->p;
  }

  void Put(Payload* p) {
    if (p == nullptr || !PoolOwns(p)) return;
    Block* b = blockOf(p);
    reset(b);
    {
      std::lock_guard lock(mu_);
      if (free_ < kPoolMaxFree) {
        b->next = head_;
        head_ = b;
        ++free_;
        return;
      }
    }
    delete b;
  }

  PoolStats Counters() const {
    std::lock_guard lock(mu_);
    return {free_, allocated_};
  }

 private:
  // One short critical section per hand-off; uncontended, it costs no system call.
  mutable std::mutex mu_;
  Block* head_ = nullptr;  // guarded by mu_, as are the counters
  size_t free_ = 0;
  size_t allocated_ = 0;
};

// Created once and never freed, so tasks still running at exit can use it.
Pool& pool() {
  static Pool* p = new Pool;
  return *p;
}

}  // namespace

Payload* PoolGet() { return pool().Get(); }
void PoolPut(Payload* p) { pool().Put(p); }

bool PoolOwns(const Payload* p) {
  // A pool record's buffer is the storage right behind it. Only addresses
  // are compared, so any record may be asked about.
  auto* self = reinterpret_cast<const uint8_t*>(p);
  return p->bufSize == kPayloadHeadroom + kPayloadSize && p->buf == self + offsetof(Block, storage);
}

PoolStats PoolCounters() { return pool().Counters(); }

}  // namespace velmo::proto
