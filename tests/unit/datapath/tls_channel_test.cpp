// The TLS reader and writer over a transport that splits and coalesces.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "gremlin_stream.h"
#include "proto/buf_reader.h"
#include "session/session.h"
#include "session/task.h"
#include "session/timers.h"
#include "vpn/buffer.h"
#include "vpn/tls.h"
#include "wire.h"

using namespace velmo;
using fixture::Bytes;
using fixture::cstpFrame;
using fixture::eventually;
using fixture::GremlinStream;
using fixture::packet;

namespace {

const Bytes kDPDResponse{0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x04, 0x00};

struct Channel {
  std::shared_ptr<GremlinStream> conn;
  std::shared_ptr<proto::BufReader> bufR;
  std::shared_ptr<session::ConnSession> cSess = std::make_shared<session::ConnSession>();

  explicit Channel(uint32_t seed, size_t maxPiece = 3000)
      : conn(std::make_shared<GremlinStream>(seed, maxPiece)), bufR(std::make_shared<proto::BufReader>(conn.get())) {}

  void Start() {
    session::StartTask("tls channel", [c = conn, b = bufR, s = cSess] { vpn::tlsChannel(c, b, s); });
  }
  // Closes the tunnel and waits, with a bound, for every task to end.
  void Stop() {
    cSess->Close();
    EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
  }
};

}  // namespace

// Data frames split and coalesced at random arrive whole and in order; DPD
// requests, also with bytes behind their header, are answered by the 8-byte
// response alone; other types (7, 9) are dropped but counted.
TEST(TlsChannel, DeliversEveryFrameWhateverTheRecordBoundaries) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    Channel ch(seed, seed == 1 ? 7 : 5000);
    std::mt19937 rng(seed);
    std::vector<Bytes> packets;
    size_t requests = 0;
    Bytes stream;
    for (int i = 0; i < 600; ++i) {
      switch (rng() % 8) {
        case 0:
          fixture::append(stream, cstpFrame(3, packet(rng() % 3 * 8, i)));
          ++requests;
          break;
        case 1:
          fixture::append(stream, cstpFrame(4, {}));
          break;
        case 2:
          fixture::append(stream, cstpFrame(static_cast<uint8_t>(7 + 2 * (rng() % 2)), {}));
          break;
        default:
          packets.push_back(packet(rng() % 1400, i));
          fixture::append(stream, cstpFrame(0, packets.back()));
      }
    }
    ch.Start();
    ch.conn->Push(stream);

    for (size_t i = 0; i < packets.size(); ++i) {
      auto p = ch.cSess->PayloadIn.Receive(ch.cSess->CloseChan);
      ASSERT_TRUE(p.has_value());
      EXPECT_EQ(Bytes((*p)->data(), (*p)->data() + (*p)->len), packets[i]) << "packet " << i;
      vpn::putPayloadBuffer(*p);
    }
    ASSERT_TRUE(ch.conn->WaitWritten(requests * 8));
    Bytes answers;
    for (size_t i = 0; i < requests; ++i) fixture::append(answers, kDPDResponse);
    EXPECT_EQ(ch.conn->Written(), answers);
    // The counters follow the read and the write that they count.
    EXPECT_TRUE(eventually([&] { return ch.cSess->Stat.BytesReceived.load() == stream.size(); }));
    EXPECT_TRUE(eventually([&] { return ch.cSess->Stat.BytesSent.load() == requests * 8; }));
    EXPECT_EQ(ch.cSess->Stat.BytesReceived.load(), stream.size());
    EXPECT_EQ(ch.cSess->Stat.BytesSent.load(), requests * 8);
    ch.Stop();
  }
}

// The bytes of the first frames that arrived with the CONNECT answer sit in
// the answer's reader; the channel reads them first.
TEST(TlsChannel, ReadsWhatTheAnswersReaderHolds) {
  Channel ch(1, 0);
  Bytes first = packet(100, 1), second = packet(200, 2);
  std::string head = "HTTP/1.1 200 CONNECTED\r\nX-CSTP-MTU: 1333\r\n\r\n";
  Bytes arrived(head.begin(), head.end());
  fixture::append(arrived, cstpFrame(0, first));
  const Bytes secondFrame = cstpFrame(0, second);
  fixture::append(arrived, Bytes(secondFrame.begin(), secondFrame.begin() + 50));
  ch.conn->Push(arrived);
  while (true) {
    auto line = ch.bufR->ReadLine();
    ASSERT_TRUE(line.has_value());
    if (line->empty()) break;
  }
  ASSERT_GT(ch.bufR->Buffered(), 0u);
  ch.Start();
  ch.conn->Push(Bytes(secondFrame.begin() + 50, secondFrame.end()));
  for (const Bytes& want : {first, second}) {
    auto p = ch.cSess->PayloadIn.Receive(ch.cSess->CloseChan);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(Bytes((*p)->data(), (*p)->data() + (*p)->len), want);
    vpn::putPayloadBuffer(*p);
  }
  ch.Stop();
}

// Data records leave as n + 8 bytes, DPD requests as 8; the counter is exact.
TEST(TlsChannel, WriterFramesRecordsAndCountsEveryByte) {
  Channel ch(4);
  ch.Start();
  Bytes want;
  uint64_t sent = 0;
  for (int i = 0; i < 300; ++i) {
    if (i % 50 == 0) {
      ASSERT_TRUE(ch.cSess->PayloadOutTLS.Send(&ch.cSess->DPDRequestTLS, ch.cSess->CloseChan));
      fixture::append(want, {0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x03, 0x00});
      sent += 8;
      continue;
    }
    Bytes ip = packet(static_cast<size_t>(i * 7 % 1400), i);
    proto::Payload* p = vpn::getPayloadBuffer();
    std::copy(ip.begin(), ip.end(), p->data());
    p->len = static_cast<uint32_t>(ip.size());
    ASSERT_TRUE(ch.cSess->PayloadOutTLS.Send(p, ch.cSess->CloseChan));
    fixture::append(want, cstpFrame(0, ip));
    sent += ip.size() + 8;
  }
  ASSERT_TRUE(ch.conn->WaitWritten(want.size()));
  EXPECT_EQ(ch.conn->Written(), want);
  EXPECT_TRUE(eventually([&] { return ch.cSess->Stat.BytesSent.load() == sent; }));
  EXPECT_EQ(ch.cSess->Stat.BytesSent.load(), sent);
  EXPECT_EQ(ch.cSess->DPDRequestTLS.capacity(), 8u) << "the DPD record stays with its owner";
  ch.Stop();
}

// A reader blocked on a full PayloadIn ends on the close signal without
// queuing its record; the queued records go back to the pool with the tunnel.
TEST(TlsChannel, CloseWhileReaderWaitsForRoomEndsItWithoutQueuing) {
  Channel ch(5);
  Bytes stream;
  for (int i = 0; i < 70; ++i) fixture::append(stream, cstpFrame(0, packet(500, i)));
  ch.Start();
  ch.conn->Push(stream);
  ASSERT_TRUE(eventually([&] { return ch.cSess->PayloadIn.size() == session::kQueueCapacity; }));
  ::testing::internal::CaptureStdout();
  ch.Stop();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(ch.cSess->PayloadIn.size(), session::kQueueCapacity);
  EXPECT_NE(out.find("tls channel exit"), std::string::npos);
  EXPECT_NE(out.find("tls payloadOut to server exit"), std::string::npos);
  EXPECT_TRUE(ch.conn->Closed());

  std::weak_ptr<session::ConnSession> gone = ch.cSess;
  size_t free = proto::PoolCounters().free;
  ch.cSess.reset();
  EXPECT_TRUE(gone.expired()) << "a task still holds the tunnel";
  EXPECT_GE(proto::PoolCounters().free, free + session::kQueueCapacity);
}

// A frame that cannot fit the receive buffer ends the tunnel with a clear line.
TEST(TlsChannel, FrameTooLongEndsTheTunnel) {
  Channel ch(6);
  ::testing::internal::CaptureStdout();
  ch.Start();
  ch.conn->Push(cstpFrame(0, packet(100, 1), 2100));
  ASSERT_TRUE(ch.cSess->CloseChan.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tls server to payloadIn error: cstp frame of 2108 bytes does not fit the 2048-byte buffer"),
            std::string::npos)
      << out;
  EXPECT_TRUE(ch.conn->Closed());
}

// The gateway closing the stream ends both tasks and the tunnel.
TEST(TlsChannel, PeerCloseEndsTheTunnel) {
  Channel ch(7);
  ::testing::internal::CaptureStdout();
  ch.Start();
  ch.conn->PushEOF();
  ASSERT_TRUE(ch.cSess->CloseChan.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tls server to payloadIn error: EOF"), std::string::npos) << out;
  EXPECT_NE(out.find("tls channel exit"), std::string::npos);
  EXPECT_NE(out.find("tls payloadOut to server exit"), std::string::npos);
}

namespace {

// The types of the CSTP frames in a byte stream, in order.
std::vector<uint8_t> frameTypes(const Bytes& s) {
  std::vector<uint8_t> types;
  for (size_t at = 0; at + 8 <= s.size();) {
    types.push_back(s[at + 6]);
    at += 8 + (static_cast<size_t>(s[at + 4]) << 8 | s[at + 5]);
  }
  return types;
}

}  // namespace

// A disconnect frame from the gateway (a kick, a lease expiry) ends the
// tunnel as a dropped connection does, even though the connection stays open.
TEST(TlsChannel, DisconnectFromTheGatewayEndsTheTunnel) {
  Channel ch(8);
  ::testing::internal::CaptureStdout();
  ch.Start();
  ch.conn->Push(cstpFrame(0, packet(60, 1)));
  ch.conn->Push(cstpFrame(5, {}));
  ASSERT_TRUE(ch.cSess->CloseChan.WaitFor(std::chrono::seconds(20)));
  EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("tls receive disconnect"), std::string::npos) << out;
  EXPECT_NE(out.find("tls channel exit"), std::string::npos);
  EXPECT_TRUE(ch.conn->Closed());
  EXPECT_TRUE(frameTypes(ch.conn->Written()).empty()) << "nothing is sent back";
}

// The user's disconnect tells the gateway with a disconnect frame before the
// connection closes; any other close (a reconnect's teardown keeps the
// gateway's session) sends none.
TEST(TlsChannel, UserDisconnectSendsTheDisconnectFrameFirst) {
  struct Case {
    const char* name;
    bool user;
    std::vector<uint8_t> want;
  } cases[] = {
      {"user's disconnect", true, {0, 5}},
      {"other close", false, {0}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Channel ch(9);
    ch.Start();
    proto::Payload* p = vpn::getPayloadBuffer();
    p->len = 40;
    ASSERT_TRUE(ch.cSess->PayloadOutTLS.Send(p, ch.cSess->CloseChan));
    ASSERT_TRUE(ch.conn->WaitWritten(48));
    if (k.user) {
      ch.cSess->Disconnect();
    } else {
      ch.cSess->Close();
    }
    EXPECT_TRUE(eventually([] { return session::LiveTasks() == 0; }));
    EXPECT_TRUE(ch.conn->Closed());
    EXPECT_EQ(frameTypes(ch.conn->Written()), k.want);
    if (k.user) {
      Bytes w = ch.conn->Written();
      EXPECT_EQ(Bytes(w.end() - 8, w.end()), (Bytes{0x53, 0x54, 0x46, 0x01, 0x00, 0x00, 0x05, 0x00}));
    }
  }
}

// An upload that keeps PayloadOutTLS full must not starve the DPD requests:
// a gateway that only answers them would otherwise be declared dead by the
// read deadline while the upload runs. A tick that finds the queue full
// leaves its request to the writer's next batch.
TEST(TlsChannel, DpdRequestGoesOutWhileAnUploadFillsTheQueue) {
  Channel ch(10);
  ch.conn->HoldWrites(true);  // the gateway's window is full
  ch.Start();
  auto data = [] {
    proto::Payload* p = vpn::getPayloadBuffer();
    p->len = 100;
    return p;
  };
  // The writer sits in its first write; the queue behind it fills up.
  ASSERT_TRUE(ch.cSess->PayloadOutTLS.Send(data(), ch.cSess->CloseChan));
  ASSERT_TRUE(eventually([&] { return ch.cSess->PayloadOutTLS.size() == 0; }));
  size_t queued = 1;
  for (; ch.cSess->PayloadOutTLS.size() < session::kQueueCapacity; ++queued)
    ASSERT_TRUE(ch.cSess->PayloadOutTLS.Send(data(), ch.cSess->CloseChan));
  session::startDPDTimer(ch.cSess, std::chrono::milliseconds(5));
  ASSERT_TRUE(eventually([&] { return ch.cSess->DPDOwedTLS.load(); })) << "a tick found the queue full";
  ch.conn->HoldWrites(false);
  ASSERT_TRUE(ch.conn->WaitWritten(queued * 108 + 8));
  // The request leaves with the upload, before the queue ever ran empty.
  auto types = frameTypes(ch.conn->Written());
  auto firstDpd = std::find(types.begin(), types.end(), 3);
  ASSERT_NE(firstDpd, types.end());
  EXPECT_LT(static_cast<size_t>(firstDpd - types.begin()), queued);
  ch.Stop();
}
