// The payload pool, in-place framing and the stream deframer.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "session/session.h"
#include "vpn/buffer.h"
#include "vpn/cstp.h"
#include "wire.h"

using namespace velmo;
using fixture::Bytes;
using fixture::cstpFrame;
using fixture::packet;

namespace {

Bytes viewBytes(const proto::Payload& p) { return Bytes(p.data(), p.data() + p.len); }
Bytes spanBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

}  // namespace

// Follows one record through a full return and reuse, then offers the pool records it didn't make.
// The free counter shows which ones it accepted.
TEST(PayloadPool, TakesBackOnlyItsOwnRecords) {
  proto::Payload* p = vpn::getPayloadBuffer();
  EXPECT_EQ(p->Type, 0);
  EXPECT_EQ(p->len, 2048u);
  EXPECT_EQ(p->capacity(), 2048u);
  EXPECT_GE(p->start, 8u) << "headroom for the CSTP header";

  // A used record, its view moved about, comes back reset.
  p->Type = 4;
  // Leaves the record as framing might, with the view moved to the buffer's start and shortened.
  // The next user must get full length and headroom again, or a later packet would have no room
  // for its header.
  p->start = 0;
  p->len = 8;
  size_t free = proto::PoolCounters().free;
  vpn::putPayloadBuffer(p);
  EXPECT_EQ(proto::PoolCounters().free, free + 1);
  proto::Payload* again = vpn::getPayloadBuffer();
  EXPECT_EQ(again, p);
  EXPECT_EQ(again->Type, 0);
  EXPECT_EQ(again->len, 2048u);
  EXPECT_EQ(again->capacity(), 2048u);

  // Records the pool did not make stay with their owner, untouched, even
  // when their buffer has the pool's size.
  session::ConnSession c;
  Bytes foreignBuf(p->bufSize);
  // Same buffer size as a pooled record, so size alone can't be what tells the pool's records from
  // others.
  proto::Payload foreign{0, foreignBuf.data(), p->bufSize, 8, 100};
  free = proto::PoolCounters().free;
  vpn::putPayloadBuffer(&c.DPDRequestTLS);
  vpn::putPayloadBuffer(&c.DPDRequestDTLS);
  vpn::putPayloadBuffer(&foreign);
  // Null is accepted and changes nothing, as the unchanged free count below confirms.
  vpn::putPayloadBuffer(nullptr);
  EXPECT_EQ(proto::PoolCounters().free, free);
  EXPECT_EQ(c.DPDRequestTLS.Type, proto::kTypeDPDRequest);
  // Eight bytes are just enough to build a header in place, while the DTLS record's single byte is
  // not. The framing cases further down use the same two capacities.
  EXPECT_EQ(c.DPDRequestTLS.capacity(), 8u);
  EXPECT_EQ(c.DPDRequestDTLS.capacity(), 1u);
  EXPECT_EQ(foreign.len, 100u);
  vpn::putPayloadBuffer(again);
}

TEST(CstpFraming, BuildsFramesInTheRecordsOwnBuffer) {
  // Eight bytes, the size of one header, for records whose own buffer is too small to hold it.
  std::array<uint8_t, 8> spare{};

  // A pooled data record of 60 bytes: the header goes into the headroom.
  proto::Payload* p = vpn::getPayloadBuffer();
  Bytes ip = packet(60, 1);
  std::copy(ip.begin(), ip.end(), p->data());
  p->len = 60;
  // Remembered before framing, to show afterwards that the packet stayed put and only the header
  // was written in front of it.
  uint8_t* packetAt = p->data();
  auto f = vpn::frameRecord(*p, spare);
  EXPECT_EQ(spanBytes(f), cstpFrame(0, ip));
  EXPECT_EQ(f.size(), 68u);
  EXPECT_EQ(f.data() + 8, packetAt) << "packet not moved";
  vpn::putPayloadBuffer(p);

  struct Case {
    std::string name;
    uint8_t type;
    uint32_t bufSize, start, len;
    Bytes want;  // empty: cannot be framed
    bool inSpare;
  };
  const Bytes small = packet(10, 2);
  // Data needs 8 + len bytes in the buffer: with 10 bytes of payload, 18 are enough if the payload
  // moves up by 8, and 17 are not, which gives an empty result. Control records are framed as a
  // bare header with length 0, so the 30 bytes of the received DPD request are dropped in the
  // response. Only the record with capacity 1 has to use spare.
  const std::vector<Case> cases = {
      {"DPD request, capacity 8", 3, 8, 0, 0, {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x03, 0x00}, false},
      {"DPD response in a received record", 4, 100, 16, 30, {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x04, 0x00}, false},
      {"control record, capacity 1", 3, 1, 0, 0, {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x03, 0x00}, true},
      {"data without headroom moves up", 0, 18, 0, 10, cstpFrame(0, small), false},
      {"data without room", 0, 17, 0, 10, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes buf(c.bufSize);
    // Copies at most the 10 bytes of small; a record with a larger len has zeros behind them.
    std::copy_n(small.begin(), std::min<size_t>(c.len, small.size()), buf.begin() + c.start);
    proto::Payload r{c.type, buf.data(), c.bufSize, c.start, c.len};
    auto got = vpn::frameRecord(r, spare);
    EXPECT_EQ(spanBytes(got), c.want);
    if (!c.want.empty()) {
      EXPECT_EQ(got.data() == spare.data(), c.inSpare);
    }
  }
}

namespace {

struct Frame {
  uint8_t type;
  Bytes payload;
  bool operator==(const Frame&) const = default;
};

// Feeds the stream to the deframer the way the reader does: each piece goes
// in through Space(), at most as much as Space() offers.
struct Fed {
  std::vector<Frame> frames;
  std::string error;
};
// Returns the frames read so far together with the error text, which stays empty if the whole
// stream was accepted. The first error ends the feeding.
Fed feed(const std::vector<Bytes>& pieces) {
  Fed out;
  vpn::CstpDeframer d;
  for (const Bytes& piece : pieces) {
    size_t at = 0;
    while (at < piece.size()) {
      auto space = d.Space();
      EXPECT_FALSE(space.empty());
      size_t n = std::min(space.size(), piece.size() - at);
      std::copy_n(piece.begin() + static_cast<std::ptrdiff_t>(at), n, space.begin());
      at += n;
      d.Commit(n);
      // One commit can complete several frames or none, so Next is called until it yields null,
      // its sign that more bytes are needed. Stopping after one frame would leave finished ones
      // waiting.
      for (;;) {
        auto f = d.Next();
        if (!f) {
          out.error = f.error().text();
          return out;
        }
        if (*f == nullptr) break;
        // The view begins behind the 8-byte header, so at most 2040 of the 2048 bytes remain, and
        // the header's place can serve as headroom later.
        EXPECT_LE((*f)->capacity(), 2048u - 8);
        out.frames.push_back({(*f)->Type, viewBytes(**f)});
        // Handed back at once, after its bytes were copied, so that a long stream can run on a few
        // records.
        vpn::putPayloadBuffer(*f);
      }
    }
  }
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) fixture::append(all, p);
  return all;
}

}  // namespace

TEST(CstpDeframer, ReadsTheStreamAsAStream) {
  const Bytes a = packet(60, 1), b = packet(1333, 2), four = packet(4, 3);
  const Bytes fa = cstpFrame(0, a), fb = cstpFrame(0, b);
  struct Case {
    std::string name;
    std::vector<Bytes> pieces;
    std::vector<Frame> want;
    std::string error;
  };
  // The pieces stand for single reads and needn't match frame borders. The size limit counts the
  // header: 2040 + 8 = 2048 just fits, while a header announcing 2041 makes 2049 and fails before
  // any payload arrives. Types the client has no use for must still come out with their full
  // length, or the next header would be read from the wrong place.
  const std::vector<Case> cases = {
      {"one frame per read", {fa, fb}, {{0, a}, {0, b}}, ""},
      {"two frames in one read", {join({fa, fb})}, {{0, a}, {0, b}}, ""},
      {"header split", {Bytes(fa.begin(), fa.begin() + 3), Bytes(fa.begin() + 3, fa.end())}, {{0, a}}, ""},
      {"payload split",
       {Bytes(fb.begin(), fb.begin() + 700), Bytes(fb.begin() + 700, fb.end()), fa},
       {{0, b}, {0, a}},
       ""},
      {"frame and a half, then the rest",
       {join({fa, Bytes(fb.begin(), fb.begin() + 5)}), Bytes(fb.begin() + 5, fb.end())},
       {{0, a}, {0, b}},
       ""},
      {"empty data frame", {cstpFrame(0, {})}, {{0, {}}}, ""},
      {"DPD request with bytes behind its header", {join({cstpFrame(3, four), fa})}, {{3, four}, {0, a}}, ""},
      {"ignored types keep the stream in step",
       {join({cstpFrame(5, {}), cstpFrame(7, four), cstpFrame(9, {}), fa})},
       {{5, {}}, {7, four}, {9, {}}, {0, a}},
       ""},
      {"type byte decides, not the magic", {Bytes{'X', 'Y', 'Z', 9, 0, 2, 0, 0, 0xaa, 0xbb}}, {{0, {0xaa, 0xbb}}}, ""},
      {"largest frame that fits", {cstpFrame(0, packet(2040, 4))}, {{0, packet(2040, 4)}}, ""},
      {"frame too long", {cstpFrame(0, {}, 2041)}, {}, "cstp frame of 2049 bytes does not fit the 2048-byte buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fed got = feed(c.pieces);
    EXPECT_EQ(got.frames, c.want);
    EXPECT_EQ(got.error, c.error);
  }
}

// Random frames cut at random places: every frame comes out whole, in order,
// and once the pool is warm no record is allocated.
TEST(CstpDeframer, SurvivesRandomSplitsAndCoalescing) {
  // A fixed seed gives the same 3000 frames in every run, so a failure can be repeated.
  std::mt19937 rng(20240531);
  const uint8_t types[] = {0, 0, 0, 0, 3, 4, 5, 7, 9};
  std::vector<Frame> want;
  Bytes stream;
  for (int i = 0; i < 3000; ++i) {
    uint8_t type = types[rng() % std::size(types)];
    // The remainder by 2041 gives data lengths from 0 to 2040, the largest that fits; other types
    // carry 0 to 2 bytes.
    size_t len = type == 0 ? rng() % 2041 : rng() % 3;
    want.push_back({type, packet(len, static_cast<uint32_t>(i))});
    fixture::append(stream, cstpFrame(type, want.back().payload));
  }
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 cut(seed);
    // Three kinds of cutting: up to 16 bytes often splits headers, up to 3000 splits payloads, and
    // up to 20000 puts many frames into one piece. Seeds 1, 2 and 3 give 3000, 20000 and 16.
    const size_t maxPiece = seed % 3 == 0 ? 16 : seed % 3 == 1 ? 3000 : 20000;
    std::vector<Bytes> pieces;
    for (size_t at = 0; at < stream.size();) {
      // The added 1 keeps a piece from being empty, so the loop always moves on.
      size_t n = std::min(stream.size() - at, 1 + cut() % maxPiece);
      pieces.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(at),
                          stream.begin() + static_cast<std::ptrdiff_t>(at + n));
      at += n;
    }
    size_t allocated = proto::PoolCounters().allocated;
    Fed got = feed(pieces);
    EXPECT_EQ(got.error, "");
    ASSERT_EQ(got.frames.size(), want.size());
    // Compared as one truth value, so a mismatch doesn't print thousands of frames.
    EXPECT_TRUE(got.frames == want);
    // The first round may allocate while the pool fills. From the second on, the count must stay
    // where it was before the feed, which shows that records are reused.
    if (seed > 1) {
      EXPECT_EQ(proto::PoolCounters().allocated, allocated) << "records allocated per frame";
    }
  }
}
