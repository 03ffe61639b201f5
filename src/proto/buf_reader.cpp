/*
 * Serves reads and lines from one buffer, where the bytes from pos_ up to end_ are those received
 * but not yet handed out. Read and ReadLine refill it only once it is empty, and stream errors
 * pass straight to the caller. Bytes after a line's end stay buffered for the next call of either
 * kind.
 */
#include "proto/buf_reader.h"

#include <algorithm>
#include <cstring>

namespace velmo::proto {

base::Status BufReader::fill() {
  if (pos_ == end_) pos_ = end_ = 0;
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  auto n = s_->Read(std::span<uint8_t>(buf_.data() + end_, buf_.size() - end_));
  if (!n) return base::Fail(n.error());
  end_ += *n;
  return {};
}

base::Result<size_t> BufReader::Read(std::span<uint8_t> p) {
  if (p.empty()) return 0;
  if (pos_ == end_) {
    // Skipping the buffer keeps the byte order only because nothing is buffered at this point.
    if (p.size() >= buf_.size()) return s_->Read(p);
    if (auto st = fill(); !st) return base::Fail(st.error());
  }
  size_t n = std::min(p.size(), end_ - pos_);
  std::memcpy(p.data(), buf_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Status BufReader::ReadFull(std::span<uint8_t> p) {
  size_t got = 0;
  while (got < p.size()) {
    auto n = Read(p.subspan(got));
    if (!n) return base::Fail(n.error());
    got += *n;
  }
  return {};
}

base::Result<std::string> BufReader::ReadLine(size_t maxLen) {
  std::string line;
  for (;;) {
    if (pos_ == end_)
      if (auto st = fill(); !st) return base::Fail(st.error());
    const uint8_t* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    // With "ab\ncd" buffered this takes 3 bytes and leaves "cd"; without a newline it takes
    // everything and the loop refills.
    size_t take = nl ? static_cast<const uint8_t*>(nl) - start + 1 : end_ - pos_;
    line.append(reinterpret_cast<const char*>(start), take);
    pos_ += take;
    if (nl) break;
    if (line.size() > maxLen) return base::Fail("line too long");
  }
  // The loop ends only after a newline was appended, so there is a character to remove.
  line.pop_back();
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace velmo::proto
