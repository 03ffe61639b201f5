// WebSocket (RFC 6455) as the bridge speaks it, as pure functions: the
// handshake's accept key, the server's frames, and a reader of client frames
// that decides on each frame from its header, before its body is read.
//
// No extension is ever agreed, so a frame with an RSV bit is refused; a
// client frame must be masked; a message may come in fragments, with control
// frames between them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::bridge {

namespace ws {

enum Opcode : uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

// Close codes the bridge sends.
enum CloseCode : uint16_t {
  kNormal = 1000,
  kProtocolError = 1002,
  kTooBig = 1009,
};

}  // namespace ws

// Sec-WebSocket-Accept for the client's Sec-WebSocket-Key; nothing when the
// key is not the base64 form of 16 bytes.
std::optional<std::string> WebSocketAccept(std::string_view key);

// One unmasked server frame, FIN set, appended to out.
void AppendFrame(std::string& out, ws::Opcode opcode, std::string_view payload);
// A close frame carrying code (and no reason).
void AppendClose(std::string& out, uint16_t code);

// Reads client frames from a byte stream. Hand it the bytes as they come;
// it keeps only the message being assembled (at most maxMessage bytes) and
// the few header bytes of a frame not yet whole.
class FrameReader {
 public:
  explicit FrameReader(size_t maxMessage) : maxMessage_(maxMessage) {}

  struct Event {
    enum Kind {
      kNeedMore,  // input used up without a whole event
      kText,      // a whole text message in data
      kBinary,    // a whole binary message in data
      kPing,      // data: the ping's payload, to go back in the pong
      kPong,
      kClose,          // data: the close frame's payload
      kTooLarge,       // a frame's header announced more than maxMessage
      kProtocolError,  // not WebSocket as a client must speak it
    } kind = kNeedMore;
    std::string data;
  };

  // Takes bytes from the front of input until one event is whole or input
  // runs out. After kTooLarge or kProtocolError the stream cannot go on.
  Event Next(std::string_view& input);

 private:
  Event fail(Event::Kind kind);
  // Checks a whole header; kNeedMore when the frame's body may follow.
  Event::Kind admit();

  const size_t maxMessage_;
  bool failed_ = false;
  // The frame being read.
  uint8_t header_[14]{};
  size_t headerHave_ = 0;
  bool headerDone_ = false;
  ws::Opcode opcode_ = ws::kContinuation;
  bool fin_ = false;
  uint8_t mask_[4]{};
  uint64_t remaining_ = 0;  // body bytes still to come
  uint64_t maskAt_ = 0;     // body bytes of this frame unmasked so far
  // The message being assembled across fragments.
  bool inMessage_ = false;
  bool binary_ = false;
  std::string message_;
  std::string control_;  // a control frame's body (at most 125 bytes)
};

}  // namespace velmo::bridge
