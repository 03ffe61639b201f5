// A buffered reader over a Stream (4096 bytes by default). Every read of the
// gateway connection after the TLS handshake goes through one of these, so
// bytes that arrive with an HTTP answer (the first CSTP frames) are not lost.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "proto/stream.h"

namespace velmo::proto {

class BufReader {
 public:
  explicit BufReader(Stream* s, size_t size = 4096) : s_(s), buf_(size) {}

  // Returns buffered bytes if there are any, else the result of one read of
  // the stream (directly into p when p is at least as large as the buffer).
  base::Result<size_t> Read(std::span<uint8_t> p);
  // Fills p completely or fails.
  base::Status ReadFull(std::span<uint8_t> p);
  // One line up to and including "\n", returned without "\r\n" / "\n".
  // Fails on a line longer than maxLen.
  base::Result<std::string> ReadLine(size_t maxLen = 64 * 1024);

  size_t Buffered() const { return end_ - pos_; }
  Stream* stream() const { return s_; }

 private:
  base::Status fill();

  Stream* s_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

}  // namespace velmo::proto
