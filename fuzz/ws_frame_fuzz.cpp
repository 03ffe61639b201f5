// The bridge's reader of a page's WebSocket frames, as any local program that
// has the token may send them. The first byte picks the read size, so frame
// and header boundaries fall anywhere; the stream read whole must give the
// same events.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/ws_frame.h"

namespace {

using velmo::bridge::FrameReader;

// A small limit, so that the too-large path is reached often.
constexpr size_t kLimit = 4096;

std::vector<FrameReader::Event> readAll(std::string_view stream, size_t step) {
  FrameReader reader(kLimit);
  std::vector<FrameReader::Event> events;
  for (size_t at = 0; at < stream.size();) {
    std::string_view chunk = stream.substr(at, step);
    at += chunk.size();
    while (!chunk.empty()) {
      const size_t before = chunk.size();
      FrameReader::Event e = reader.Next(chunk);
      if (e.kind == FrameReader::Event::kNeedMore) {
        if (!chunk.empty()) __builtin_trap();  // more is asked for only once the input is used up
        continue;
      }
      if (chunk.size() > before) __builtin_trap();
      const bool fatal = e.kind == FrameReader::Event::kTooLarge || e.kind == FrameReader::Event::kProtocolError;
      events.push_back(std::move(e));
      if (fatal) return events;
    }
  }
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t step = 1 + data[0] % 16;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);
  auto pieces = readAll(stream, step);
  auto whole = readAll(stream, stream.size() + 1);
  if (pieces.size() != whole.size()) __builtin_trap();
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i].kind != whole[i].kind || pieces[i].data != whole[i].data) __builtin_trap();
    const auto kind = pieces[i].kind;
    const bool control =
        kind == FrameReader::Event::kPing || kind == FrameReader::Event::kPong || kind == FrameReader::Event::kClose;
    if (control && pieces[i].data.size() > 125) __builtin_trap();
    if (pieces[i].data.size() > kLimit) __builtin_trap();
  }
  return 0;
}
