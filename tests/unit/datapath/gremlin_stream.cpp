/*
 * An in-memory stream for tests: Push and PushEOF queue what Read hands out, and Write gathers
 * what Written and WaitWritten look at. One mutex guards all the state. New input, a new deadline,
 * a released hold and Close each wake the waiters, so a blocked call sees the change at once.
 */
#include "gremlin_stream.h"

#include <algorithm>

namespace velmo::fixture {

void GremlinStream::Push(std::span<const uint8_t> bytes) {
  std::lock_guard lock(mu_);
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  cv_.notify_all();
}

void GremlinStream::PushEOF() {
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

std::vector<uint8_t> GremlinStream::Written() const {
  std::lock_guard lock(mu_);
  return written_;
}

size_t GremlinStream::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

bool GremlinStream::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool GremlinStream::WaitWritten(size_t n, std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, bound, [&] { return written_.size() >= n; });
}

base::Result<size_t> GremlinStream::Read(std::span<uint8_t> p) {
  std::unique_lock lock(mu_);
  auto ready = [&] { return !in_.empty() || eof_ || closed_ || Clock::now() >= deadline_; };
  while (!ready()) {
    if (deadline_ == Clock::time_point::max())
      cv_.wait(lock);
    else
      cv_.wait_until(lock, deadline_);
  }
  if (closed_) return base::Fail("use of closed network connection");
  // Queued bytes come before EOF and before a passed deadline, so input pushed ahead of PushEOF is
  // still delivered. Only Close cuts it off.
  if (in_.empty()) {
    if (eof_) return base::Fail("EOF");
    return base::Fail("i/o timeout", true);
  }
  size_t n = std::min(p.size(), in_.size());
  // Splits reads at random: with 10 bytes queued, room for 4 and a limit of 3, between 1 and 3 are
  // returned. A limit of 0 turns this off.
  if (maxPiece_ > 0) n = std::uniform_int_distribution<size_t>(1, std::min(n, maxPiece_))(rng_);
  std::copy_n(in_.begin(), n, p.begin());
  in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(n));
  return n;
}

bool GremlinStream::ReadBuffered() const {
  std::lock_guard lock(mu_);
  return !in_.empty();
}

void GremlinStream::HoldWrites(bool hold) {
  std::lock_guard lock(mu_);
  held_ = hold;
  cv_.notify_all();
}

base::Result<size_t> GremlinStream::Write(std::span<const uint8_t> p) {
  std::unique_lock lock(mu_);
  // A held write waits for the release or for Close, at most 20 seconds.
  cv_.wait_for(lock, std::chrono::seconds(20), [&] { return !held_ || closed_; });
  if (closed_) return base::Fail("use of closed network connection");
  written_.insert(written_.end(), p.begin(), p.end());
  ++writes_;
  cv_.notify_all();
  return p.size();
}

void GremlinStream::SetReadDeadline(Clock::time_point t) {
  std::lock_guard lock(mu_);
  deadline_ = t;
  cv_.notify_all();
}

void GremlinStream::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

}  // namespace velmo::fixture
