// The WebSocket frame reader and writer, and the HTTP head reader, on
// hand-written bytes: no sockets.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/http_head.h"
#include "bridge/ws_frame.h"

namespace velmo::bridge {
namespace {

using Event = FrameReader::Event;

// A client frame laid out by hand (RFC 6455 §5.2): first byte as given, the
// mask bit and a 7-, 16- or 64-bit length, the key, the masked payload.
std::string clientFrame(int first, std::string_view payload, bool masked = true) {
  std::string f(1, static_cast<char>(first));
  const char maskBit = masked ? static_cast<char>(0x80) : 0;
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(maskBit | static_cast<char>(payload.size())));
  } else if (payload.size() < 65536) {
    f += {static_cast<char>(maskBit | 126), static_cast<char>(payload.size() >> 8),
          static_cast<char>(payload.size() & 0xff)};
  } else {
    f.push_back(static_cast<char>(maskBit | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  const char key[4] = {0x12, 0x34, 0x56, 0x78};
  if (masked) f.append(key, 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(masked ? static_cast<char>(payload[i] ^ key[i % 4]) : payload[i]);
  return f;
}

// Every event of the stream, fed whole or a byte at a time.
std::vector<Event> readAll(std::string_view stream, size_t step, size_t maxMessage = 1 << 20) {
  FrameReader reader(maxMessage);
  std::vector<Event> events;
  for (size_t at = 0; at < stream.size();) {
    std::string_view chunk = stream.substr(at, step);
    at += chunk.size();
    while (!chunk.empty()) {
      Event e = reader.Next(chunk);
      if (e.kind == Event::kNeedMore) continue;
      const bool fatal = e.kind == Event::kTooLarge || e.kind == Event::kProtocolError;
      events.push_back(std::move(e));
      if (fatal) return events;
    }
  }
  return events;
}

struct Want {
  Event::Kind kind;
  std::string data;
};

TEST(FrameReader, StreamsOfFrames) {
  const std::string big(70000, 'b');
  struct Case {
    std::string what;
    std::string stream;
    std::vector<Want> events;
  } cases[] = {
      {"text", clientFrame(0x81, "hello"), {{Event::kText, "hello"}}},
      {"empty text", clientFrame(0x81, ""), {{Event::kText, ""}}},
      {"binary", clientFrame(0x82, "\x01\x02"), {{Event::kBinary, "\x01\x02"}}},
      {"16-bit length", clientFrame(0x81, std::string(300, 'x')), {{Event::kText, std::string(300, 'x')}}},
      {"64-bit length", clientFrame(0x81, big), {{Event::kText, big}}},
      {"fragments with a ping between",
       clientFrame(0x01, "he") + clientFrame(0x89, "p") + clientFrame(0x00, "ll") + clientFrame(0x80, "o"),
       {{Event::kPing, "p"}, {Event::kText, "hello"}}},
      {"two messages", clientFrame(0x81, "a") + clientFrame(0x81, "b"), {{Event::kText, "a"}, {Event::kText, "b"}}},
      {"pong", clientFrame(0x8a, "x"), {{Event::kPong, "x"}}},
      {"close with code", clientFrame(0x88, "\x03\xe8"), {{Event::kClose, "\x03\xe8"}}},
      {"close without code", clientFrame(0x88, ""), {{Event::kClose, ""}}},
      // Refused from the header, before any body.
      {"unmasked", clientFrame(0x81, "hello", false), {{Event::kProtocolError, ""}}},
      {"RSV1", clientFrame(0xc1, "x"), {{Event::kProtocolError, ""}}},
      {"RSV2", clientFrame(0xa1, "x"), {{Event::kProtocolError, ""}}},
      {"RSV3", clientFrame(0x91, "x"), {{Event::kProtocolError, ""}}},
      {"reserved data opcode", clientFrame(0x83, "x"), {{Event::kProtocolError, ""}}},
      {"reserved control opcode", clientFrame(0x8b, "x"), {{Event::kProtocolError, ""}}},
      {"continuation with nothing to continue", clientFrame(0x80, "x"), {{Event::kProtocolError, ""}}},
      {"new message inside a fragmented one",
       clientFrame(0x01, "a") + clientFrame(0x81, "b"),
       {{Event::kProtocolError, ""}}},
      {"fragmented ping", clientFrame(0x09, "x"), {{Event::kProtocolError, ""}}},
      {"ping of 126 bytes", clientFrame(0x89, std::string(126, 'p')), {{Event::kProtocolError, ""}}},
      {"close of one byte", clientFrame(0x88, "\x03"), {{Event::kProtocolError, ""}}},
      {"64-bit length with the top bit",
       std::string("\x81\xff\x80\0\0\0\0\0\0\0", 10) + "abcd",
       {{Event::kProtocolError, ""}}},
  };
  for (const auto& c : cases) {
    for (size_t step : {c.stream.size(), size_t{1}, size_t{7}}) {
      SCOPED_TRACE(c.what + " in steps of " + std::to_string(step));
      auto got = readAll(c.stream, step);
      ASSERT_EQ(got.size(), c.events.size());
      for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].kind, c.events[i].kind) << i;
        EXPECT_EQ(got[i].data, c.events[i].data) << i;
      }
    }
  }
}

// The limit is decided on the header alone: a 256 MiB announcement is
// refused once its length bytes are in, with no byte of its body.
TEST(FrameReader, OversizedFrameIsRefusedFromItsHeader) {
  struct Case {
    std::string what;
    std::string lead;  // frames before the one that passes the limit
    std::string header;
    size_t limit;
  } cases[] = {
      {"256 MiB", "", std::string("\x81\xff\0\0\0\0\x10\0\0\0", 10), 1 << 20},
      {"one past the limit", "", std::string("\x81\xfe\x01\x01", 4), 256},
      {"a fragment that passes what is held", clientFrame(0x01, std::string(200, 'a')),
       std::string("\x80\xfe\x00\x39", 4), 256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FrameReader reader(c.limit);
    std::string_view lead = c.lead;
    while (!lead.empty()) EXPECT_EQ(reader.Next(lead).kind, Event::kNeedMore);
    std::string_view header = c.header;
    EXPECT_EQ(reader.Next(header).kind, Event::kTooLarge);
    EXPECT_TRUE(header.empty());
  }
  // At the limit exactly, the message is read.
  auto atLimit = readAll(clientFrame(0x81, std::string(256, 'x')), 100, 256);
  ASSERT_EQ(atLimit.size(), 1u);
  EXPECT_EQ(atLimit[0].kind, Event::kText);
}

TEST(WebSocketAccept, KeyFromTheRfcAndBrokenKeys) {
  EXPECT_EQ(WebSocketAccept("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");  // RFC 6455 §1.3
  for (std::string_view bad : {"", "dGhlIHNhbXBsZSBub25jZQ",
                               "dGhlIHNhbXBsZSBub25jZQ=", "dGhlIHNhbXBsZSBub25j****==", "dGhlIHNhbXBsZSBub25jZQ==AAAA"})
    EXPECT_FALSE(WebSocketAccept(bad)) << bad;
}

TEST(AppendFrame, LengthForms) {
  struct Case {
    size_t size;
    std::string header;
  } cases[] = {
      {0, std::string("\x81\x00", 2)},
      {125, "\x81\x7d"},
      {126, std::string("\x81\x7e\x00\x7e", 4)},
      {65535, "\x81\x7e\xff\xff"},
      {65536, std::string("\x81\x7f\0\0\0\0\0\x01\0\0", 10)},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendFrame(out, ws::kText, std::string(c.size, 'x'));
    EXPECT_EQ(out.substr(0, c.header.size()), c.header) << c.size;
    EXPECT_EQ(out.size(), c.header.size() + c.size) << c.size;
  }
  std::string close;
  AppendClose(close, ws::kProtocolError);
  EXPECT_EQ(close, "\x88\x02\x03\xea");
}

TEST(RequestHead, Table) {
  struct Case {
    std::string text;
    int refused;  // 0: parsed
    bool keepAlive = false, hasBody = false;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", 0, true, false},
      {"\r\n\r\nGET / HTTP/1.1\r\n\r\n", 0, true, false},  // empty lines before the request are skipped
      {"GET / HTTP/1.0\r\n\r\n", 0, false, false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", 0, true, false},
      {"GET / HTTP/1.1\r\nConnection: Upgrade, close\r\n\r\n", 0, false, false},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", 0, true, true},
      {"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", 0, true, false},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 0, true, true},
      {"GET / HTTP/2.0\r\n\r\n", 505},
      {"GET / HTTP/1.1 \r\n\r\n", 400},
      {"GET  / HTTP/1.1\r\n\r\n", 400},
      {"GET /\r\n\r\n", 400},
      {"G@T / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nX: a\nY: b\r\n\r\n", 400},       // a lone LF inside the head
      {"GET / HTTP/1.1\r\nX: a\rY: b\r\n\r\n", 400},       // a lone CR
      {"GET / HTTP/1.1\r\nX: a\r\n folded\r\n\r\n", 400},  // obsolete folding
      {"GET / HTTP/1.1\r\nX : a\r\n\r\n", 400},            // blank before the colon
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {std::string("GET / HTTP/1.1\r\nX: a\0b\r\n\r\n", 26), 400},
  };
  for (const auto& c : cases) {
    const std::string& text = c.text;
    auto h = ParseRequestHead(text);
    if (c.refused != 0) {
      ASSERT_FALSE(h.has_value()) << text;
      EXPECT_EQ(h.error(), c.refused) << text;
      continue;
    }
    ASSERT_TRUE(h.has_value()) << text;
    EXPECT_EQ(h->KeepAlive(), c.keepAlive) << text;
    EXPECT_EQ(h->HasBody(), c.hasBody) << text;
  }
  auto h = ParseRequestHead("GET /bridge?token=abc&x=1 HTTP/1.1\r\norigin:  http://a \r\nORIGIN: b\r\n\r\n");
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->method, "GET");
  EXPECT_EQ(h->Path(), "/bridge");
  EXPECT_EQ(h->Query(), "token=abc&x=1");
  EXPECT_EQ(h->Header("Origin"), "http://a");
  EXPECT_EQ(h->HeaderCount("origin"), 2u);
  EXPECT_FALSE(h->Header("Upgrade"));
  EXPECT_EQ(RequestHeadLength("GET / HTTP/1.1\r\n\r\nnext"), 18u);
  EXPECT_EQ(RequestHeadLength("\r\n\r\nGET / HTTP/1.1\r\n\r\n"), 22u);
  EXPECT_FALSE(RequestHeadLength("GET / HTTP/1.1\r\nHost: a\r\n"));
  // A search resumed from three bytes before the end of what was searched.
  const std::string trickled = "GET / HTTP/1.1\r\n\r\n";
  EXPECT_EQ(RequestHeadLength(trickled, trickled.size() - 1 - 3), trickled.size());
}

}  // namespace
}  // namespace velmo::bridge
