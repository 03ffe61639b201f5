#include "proto/payload_pool.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <new>
#include <vector>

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

// Each thread keeps a few idle records of its own and trades with the shared
// list in batches, so a hand-off costs no shared lock most of the time: with
// one shared list, the four threads of a DTLS transfer met on its mutex at
// every packet (7 % of the tun reader's time went to taking records, with
// futex waits).
class Pool {
 public:
  static constexpr size_t kCacheMax = 32;  // idle records a thread keeps
  static constexpr size_t kTrade = 16;     // records moved to or from the shared list at once

  struct Cache {
    Block* head = nullptr;
    std::atomic<size_t> n{0};  // written by its thread only; read by Counters
    Pool* pool = nullptr;
    ~Cache() {
      if (pool != nullptr) pool->retire(*this);
    }
  };

  Payload* Get() {
    Cache& c = cache();
    if (c.head == nullptr) refill(c);
    Block* b = c.head;
    if (b != nullptr) {
      c.head = b->next;
      c.n.store(c.n.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    } else {
      b = new Block;
      allocated_.fetch_add(1, std::memory_order_relaxed);
    }
    b->next = nullptr;
    reset(b);
    return &b->p;
  }

  void Put(Payload* p) {
    if (p == nullptr || !PoolOwns(p)) return;
    Block* b = blockOf(p);
    reset(b);
    Cache& c = cache();
    b->next = c.head;
    c.head = b;
    c.n.store(c.n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    if (c.n.load(std::memory_order_relaxed) > kCacheMax) spill(c, kTrade);
  }

  PoolStats Counters() {
    std::lock_guard lock(mu_);
    size_t free = free_;
    for (Cache* c : caches_) free += c->n.load(std::memory_order_relaxed);
    return {free, allocated_.load(std::memory_order_relaxed)};
  }

 private:
  Cache& cache() {
    thread_local Cache c;
    if (c.pool == nullptr) {
      c.pool = this;
      std::lock_guard lock(mu_);
      caches_.push_back(&c);
    }
    return c;
  }

  void refill(Cache& c) {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < kTrade && head_ != nullptr; ++i) {
      Block* b = head_;
      head_ = b->next;
      --free_;
      b->next = c.head;
      c.head = b;
      c.n.store(c.n.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
  }

  // Moves up to count records from c to the shared list; what does not fit
  // under kPoolMaxFree is freed.
  void spill(Cache& c, size_t count) {
    Block* extra = nullptr;
    {
      std::lock_guard lock(mu_);
      for (size_t i = 0; i < count && c.head != nullptr; ++i) {
        Block* b = c.head;
        c.head = b->next;
        c.n.store(c.n.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
        if (free_ < kPoolMaxFree) {
          b->next = head_;
          head_ = b;
          ++free_;
        } else {
          b->next = extra;
          extra = b;
        }
      }
    }
    while (extra != nullptr) {
      Block* next = extra->next;
      delete extra;
      extra = next;
    }
  }

  // A thread ends: its records go to the shared list.
  void retire(Cache& c) {
    spill(c, SIZE_MAX);
    std::lock_guard lock(mu_);
    std::erase(caches_, &c);
  }

  std::mutex mu_;
  Block* head_ = nullptr;  // guarded by mu_, as are the two fields below
  size_t free_ = 0;
  std::vector<Cache*> caches_;
  std::atomic<size_t> allocated_{0};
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
