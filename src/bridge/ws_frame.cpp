/*
 * Computes the handshake's accept key, writes server frames and parses client frames. FrameReader
 * is a state machine that survives any split of the input: Next collects the header in stages, has
 * admit judge its first two bytes, checks the length, then unmasks the body into a message or
 * control buffer. Control frames have a buffer of their own, so one arriving between fragments
 * leaves the partial message intact. Call Next again with the same view until it returns
 * kNeedMore, since one read may hold several events.
 */
#include "bridge/ws_frame.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/sha.h>

namespace velmo::bridge {

namespace {

// RFC 6455 §1.3: appended to the key before hashing.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool isControl(uint8_t opcode) { return (opcode & 0x8) != 0; }

size_t extendedLengthBytes(uint8_t second) {
  const uint8_t len7 = second & 0x7f;
  return len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
}

}  // namespace

std::optional<std::string> WebSocketAccept(std::string_view key) {
  // 16 bytes in base64 are 24 characters, the last two "==".
  if (key.size() != 24 || !key.ends_with("==")) return std::nullopt;
  // EVP_DecodeBlock counts padding as data: 24 characters give 24 / 4 * 3 = 18 bytes, of which the
  // first 16 are the key's. The decoded bytes serve only as a check; the hash below takes the
  // key's text.
  unsigned char raw[18];
  if (EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(key.data()), static_cast<int>(key.size())) != 18)
    return std::nullopt;
  const std::string joined = std::string(key) + std::string(kAcceptGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  // A 20-byte digest gives 4 * (22 / 3) = 28 characters. EVP_EncodeBlock also writes a NUL, which
  // lands on the string's own terminator.
  std::string out(4 * ((sizeof digest + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest);
  out.resize(static_cast<size_t>(n));
  return out;
}

void AppendFrame(std::string& out, ws::Opcode opcode, std::string_view payload) {
  out.push_back(static_cast<char>(0x80 | opcode));
  const uint64_t len = payload.size();
  // Picks the shortest length form, high byte first: 125 fits in one byte, 300 becomes 126, 0x01,
  // 0x2c, and 65536 takes 127 and eight bytes.
  if (len < 126) {
    out.push_back(static_cast<char>(len));
  } else if (len < 65536) {
    out.push_back(static_cast<char>(126));
    out.push_back(static_cast<char>(len >> 8));
    out.push_back(static_cast<char>(len & 0xff));
  } else {
    out.push_back(static_cast<char>(127));
    for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((len >> (8 * i)) & 0xff));
  }
  out.append(payload);
}

void AppendClose(std::string& out, uint16_t code) {
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  AppendFrame(out, ws::kClose, std::string_view(body, 2));
}

// Makes the failure permanent and gives up the partial message's memory. The first failure reports
// its own kind; later calls to Next report kProtocolError and consume nothing.
FrameReader::Event FrameReader::fail(Event::Kind kind) {
  failed_ = true;
  message_.clear();
  message_.shrink_to_fit();
  return Event{kind, {}};
}

FrameReader::Event::Kind FrameReader::admit() {
  const uint8_t first = header_[0];
  const uint8_t second = header_[1];
  if ((first & 0x70) != 0) return Event::kProtocolError;   // RSV bits, and no extension was agreed
  if ((second & 0x80) == 0) return Event::kProtocolError;  // a client's frames are always masked
  const uint8_t opcode = first & 0x0f;
  fin_ = (first & 0x80) != 0;
  switch (opcode) {
    case ws::kContinuation:
      if (!inMessage_) return Event::kProtocolError;  // nothing to continue
      break;
    case ws::kText:
    case ws::kBinary:
      if (inMessage_) return Event::kProtocolError;  // a new message inside a fragmented one
      break;
    case ws::kClose:
    case ws::kPing:
    case ws::kPong:
      // Control frames can't be fragmented or use an extended length, which is why the size limit
      // in Next can skip them.
      if (!fin_ || (second & 0x7f) > 125) return Event::kProtocolError;
      break;
    default:
      return Event::kProtocolError;  // reserved opcode
  }
  opcode_ = static_cast<ws::Opcode>(opcode);
  return Event::kNeedMore;
}

FrameReader::Event FrameReader::Next(std::string_view& input) {
  if (failed_) return Event{Event::kProtocolError, {}};
  for (;;) {
    while (!headerDone_) {
      const size_t ext = headerHave_ >= 2 ? extendedLengthBytes(header_[1]) : 0;
      // The header grows in stages: two bytes, then the extended length if there is one, then the
      // mask. A length code of 126 stops at 2, 4 and 8 bytes, a short one at 2 and 6; the longest
      // header is 14, the size of header_.
      const size_t target = headerHave_ < 2 ? 2 : headerHave_ < 2 + ext ? 2 + ext : 2 + ext + 4;
      const size_t take = std::min(target - headerHave_, input.size());
      std::copy_n(input.data(), take, header_ + headerHave_);
      headerHave_ += take;
      input.remove_prefix(take);
      if (headerHave_ < target) return Event{};
      if (headerHave_ == 2) {
        if (admit() != Event::kNeedMore) return fail(Event::kProtocolError);
      }
      if (headerHave_ == 2 + extendedLengthBytes(header_[1])) {
        // The length decides, before a byte of the body is read.
        uint64_t len = header_[1] & 0x7f;
        if (len >= 126) {
          len = 0;
          for (size_t i = 2; i < headerHave_; ++i) len = (len << 8) | header_[i];
          // The protocol requires the top bit of a 64-bit length to be zero.
          if ((len >> 63) != 0) return fail(Event::kProtocolError);
        }
        // Fragments share one limit. With a maximum of 1000 and 700 bytes held, a continuation of
        // 400 exceeds the remaining 300 and is refused. Held bytes never pass the maximum, so the
        // subtraction can't wrap.
        const size_t held = opcode_ == ws::kContinuation ? message_.size() : 0;
        if (!isControl(opcode_) && len > maxMessage_ - held) return fail(Event::kTooLarge);
        remaining_ = len;
        continue;
      }
      if (headerHave_ == 2 + extendedLengthBytes(header_[1]) + 4) {
        std::copy_n(header_ + headerHave_ - 4, 4, mask_);
        headerDone_ = true;
        maskAt_ = 0;
        control_.clear();
        if (opcode_ == ws::kText || opcode_ == ws::kBinary) {
          inMessage_ = true;
          // Kept apart from opcode_, which later continuation and control frames overwrite.
          binary_ = opcode_ == ws::kBinary;
          message_.clear();
        }
      }
    }
    std::string& into = isControl(opcode_) ? control_ : message_;
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, input.size()));
    const size_t start = into.size();
    into.append(input.data(), take);
    // maskAt_ carries the mask position across calls: if five bytes came earlier, the next one
    // uses mask_[5 % 4], the second mask byte.
    for (size_t i = 0; i < take; ++i) into[start + i] = static_cast<char>(into[start + i] ^ mask_[(maskAt_ + i) % 4]);
    maskAt_ += take;
    remaining_ -= take;
    input.remove_prefix(take);
    // An empty body has nothing remaining and completes here without further input.
    if (remaining_ != 0) return Event{};
    // The frame is whole.
    headerDone_ = false;
    headerHave_ = 0;
    switch (opcode_) {
      case ws::kClose:
        if (control_.size() == 1) return fail(Event::kProtocolError);  // a code is two bytes
        return Event{Event::kClose, std::move(control_)};
      case ws::kPing:
        return Event{Event::kPing, std::move(control_)};
      case ws::kPong:
        return Event{Event::kPong, std::move(control_)};
      default:
        // A fragment that isn't the last yields no event; the loop goes on to the next header with
        // inMessage_ still set.
        if (!fin_) continue;
        inMessage_ = false;
        Event done{binary_ ? Event::kBinary : Event::kText, std::move(message_)};
        message_.clear();
        return done;
    }
  }
}

}  // namespace velmo::bridge
