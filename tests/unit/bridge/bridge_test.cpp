/*
 * Drives a bridge over real loopback sockets, with a test client standing in for the browser page,
 * and checks what goes back on the wire. The fixture starts a fresh bridge per case on a port the
 * system picks; a page then connects with the bridge's token, sends frames and reads the answers
 * in order. Cases that need their own handler install it before their page connects. The limit and
 * port cases build their own bridges, and the handshake and redaction rules are also checked as
 * plain functions with no socket.
 */
#include "bridge/bridge.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "unit/bridge/wire_client.h"

namespace velmo::bridge {
namespace {

using nlohmann::json;
using test::WsPage;

// GoogleTest builds a new fixture object per case, so handlers, pages and limits do not carry over
// from one case to the next.
class BridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeOptions o;
    // Port 0 lets the system pick a free port, so a port already in use cannot fail the start;
    // port() gives the real number once Start has succeeded.
    o.port = 0;
    // This is the page's origin, not the bridge's own address. The handshake cases vary its host
    // and its port one at a time and expect 403 for both.
    o.allowedOrigin = "http://127.0.0.1:30501";
    bridge = std::make_unique<Bridge>(o);
    ASSERT_TRUE(bridge->Start().has_value());
    ASSERT_GT(bridge->port(), 0);
  }
  // Runs after a case that has already called Stop as well, so Stop has to bear a second call.
  void TearDown() override { bridge->Stop(); }

  std::string target() const { return "/bridge?token=" + bridge->token(); }
  // Opens a page and waits until the bridge counts it (one answered request).
  void openPage(WsPage& page) {
    // An ASSERT in a helper returns from the helper alone: after a failure here the calling test
    // still runs on.
    ASSERT_EQ(page.Open(bridge->port(), target()), 101);
    // The answer to callbackId 0 is consumed here, so the next frame a test reads belongs to its
    // own traffic, even if it uses id 0 again.
    ASSERT_EQ(page.Call({{"name", "hello"}, {"callbackId", 0}})["name"], "hello.callback");
  }

  std::unique_ptr<Bridge> bridge;
};

TEST_F(BridgeTest, HandshakeNeedsTokenAndOwnOrigin) {
  const std::string t = bridge->token();
  // Same length as the real token and different in the first character alone: an 'a' becomes 'b',
  // anything else becomes 'a', so the two cannot turn out equal.
  std::string wrong = t;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  // An absent origin is admitted, but one that is present must match exactly, so "" and "null" get
  // 403. A token given twice is refused even when both copies are right, and a wrong path is 404
  // whatever the token.
  struct Case {
    std::string target;
    std::optional<std::string> origin;
    int status;
  } cases[] = {
      {"/bridge?token=" + t, std::nullopt, 101},
      {"/bridge?token=" + t, "http://127.0.0.1:30501", 101},
      {"/bridge?x=1&token=" + t, std::nullopt, 101},
      {"/bridge?token=" + wrong, std::nullopt, 403},
      {"/bridge?token=" + t.substr(0, 63), std::nullopt, 403},
      {"/bridge?token=" + t + "0", std::nullopt, 403},
      {"/bridge?token=", std::nullopt, 403},
      {"/bridge", std::nullopt, 403},
      {"/bridge?token=" + t + "&token=" + t, std::nullopt, 403},
      {"/bridge?token=" + t, "http://evil.example", 403},
      {"/bridge?token=" + t, "http://localhost:30501", 403},
      {"/bridge?token=" + t, "http://127.0.0.1:30502", 403},
      {"/bridge?token=" + t, "null", 403},
      {"/bridge?token=" + t, "", 403},
      {"/other?token=" + t, std::nullopt, 404},
  };
  for (const auto& c : cases) {
    WsPage page;
    EXPECT_EQ(page.Open(bridge->port(), c.target, c.origin), c.status)
        << c.target << " origin " << c.origin.value_or("(none)");
  }
  EXPECT_EQ(test::httpGet(bridge->port(), target()).status, 404);  // not an upgrade
  // Two Origin headers: which one the browser meant cannot be told.
  for (const char* second : {"Origin: http://evil.example\r\n", "origin: http://127.0.0.1:30501\r\n"}) {
    WsPage page;
    // The second header of the last round repeats the allowed value under a lower-case name, so
    // this also pins that header names match without regard to case and that two equal origins are
    // still refused.
    EXPECT_EQ(page.Open(bridge->port(), target(), "http://127.0.0.1:30501", second), 403) << second;
  }
}

// What a hostile local program can send once admitted: the page either gets
// an "error" and stays usable, or is closed; the bridge itself stays up.
TEST_F(BridgeTest, HostileFramesNeitherCrashNorLingerOpen) {
  // Well-formed JSON of 4038 bytes, so it is the depth and not the syntax that earns the "error".
  const std::string deep =
      R"({"name":"x","callbackId":1,"payload":)" + std::string(2000, '[') + std::string(2000, ']') + "}";
  struct Case {
    std::string what;
    std::string bytes;  // a whole frame as it goes on the wire
    bool closes;
  };
  // Builds one client frame: the given first byte (FIN, RSV bits, opcode), 0xfe for "masked,
  // 16-bit length follows", the length high byte first, the mask, the data. For the 4038 bytes of
  // deep the length goes out as 0x0f 0xc6. The 16-bit form is used whatever the size, so data must
  // stay under 64 KiB.
  auto masked = [](int first, std::string_view data) {
    std::string f;
    f.push_back(static_cast<char>(first));
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(data.size() >> 8));
    f.push_back(static_cast<char>(data.size() & 0xff));
    f.append("\0\0\0\0", 4);  // a zero mask leaves the data as it is
    f.append(data);
    return f;
  };
  const std::string init = R"({"name":"init","callbackId":1})";
  // 0x81 is a final text frame. 0xc1 and 0x91 add a reserved bit to it, 0x83 names opcode 3, which
  // is not assigned, 0x80 is a continuation with no message begun, and 0x89 is a ping, whose
  // payload may be 125 bytes at most.
  const Case cases[] = {
      {"nested 2000 deep", masked(0x81, deep), false},
      {"RSV1 set", masked(0xc1, init), true},
      {"RSV3 set", masked(0x91, init), true},
      // A client frame must be masked (RFC 6455 §5.1).
      {"unmasked", "\x81" + std::string(1, static_cast<char>(init.size())) + init, true},
      {"reserved opcode", masked(0x83, init), true},
      {"continuation of nothing", masked(0x80, init), true},
      {"ping past 125 bytes", masked(0x89, std::string(126, 'p')), true},
  };
  // A new page per case, because a closing case leaves its connection unusable.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WsPage page;
    openPage(page);
    ASSERT_TRUE(page.SendRaw(c.bytes));
    if (c.closes) {
      // No answer: a close for the protocol error, then the end.
      auto f = page.ReadAnyFrame();
      EXPECT_EQ(WsPage::CloseCode(f), 1002) << (f ? f->data : "(none)");
      EXPECT_TRUE(page.ClosedByServer());
    } else {
      json answer = page.ReadJson();
      EXPECT_EQ(answer["name"], "error");
      EXPECT_EQ(answer["payload"]["code"], 0);
      // A second request on the same connection shows that the "error" left the page open.
      EXPECT_EQ(page.Call({{"name", "init"}, {"callbackId", 2}})["name"], "init.callback");
    }
  }
  WsPage after;
  openPage(after);
}

// A page that sends far faster than its answers come back, and reads all the
// while: every request gets exactly one answer, a "busy" at worst.
TEST_F(BridgeTest, BurstLosesNoAnswer) {
  constexpr int kRequests = 10000;
  bridge->SetDispatcher([](const std::string& name, const json&) {
    return Reply{json{{"code", 200}, {"msg", name}, {"data", nullptr}}, std::nullopt};
  });
  WsPage page;
  openPage(page);
  // Counts answers per id, so a lost answer (0) and a doubled one (2) both miss the expected 1.
  // The reader thread alone writes it, and the test reads it after the join, so no lock is needed.
  std::vector<int> answered(kRequests, 0);
  int busy = 0;
  std::thread reader([&] {
    for (int got = 0; got < kRequests; ++got) {
      json j = page.ReadJson();
      if (j.is_discarded()) return;  // the page was closed or went silent: counted below
      const int id = j.value("callbackId", -1);
      // An answer without a callbackId comes out as -1 and must not be used as an index.
      if (id >= 0 && id < kRequests) answered[static_cast<size_t>(id)]++;
      // A busy answer carries the request's id too and has been counted above. The number of busy
      // ones depends on timing, so it is printed and not asserted.
      if (j["name"] == "error") ++busy;
    }
  });
  for (int i = 0; i < kRequests; ++i)
    ASSERT_TRUE(page.SendJson({{"name", "ping"}, {"callbackId", i}, {"payload", {{"n", i}}}}));
  reader.join();
  EXPECT_EQ(std::count(answered.begin(), answered.end(), 1), kRequests);
  std::printf("burst of %d: %d answered busy\n", kRequests, busy);
}

TEST_F(BridgeTest, FramesGetTheirAnswerAndBadOnesDoNotCloseThePage) {
  // Covers three kinds of reply: an error, which goes out under the name "error" with its text as
  // msg; a bare value passed through as the payload; and an ordinary object that echoes the
  // request's payload.
  bridge->SetDispatcher([](const std::string& name, const json& payload) -> Reply {
    if (name == "fail") return Reply{json(), base::Error("boom")};
    if (name == "hide") return Reply{json(""), std::nullopt};
    return Reply{json{{"code", 200}, {"msg", "ok"}, {"data", payload}}, std::nullopt};
  });
  WsPage page;
  ASSERT_EQ(page.Open(bridge->port(), target()), 101);
  // The answers are compared whole, so an extra or missing field fails too. The callbackId comes
  // back whenever it could be read: the frame without a name gets its 10 back, while "not json"
  // gets an answer with no id at all.
  struct Case {
    std::string frame;
    json answer;  // the whole expected answer
  } cases[] = {
      {R"({"name":"setting.get","payload":{"key":"lang"},"callbackId":7})",
       {{"name", "setting.get.callback"},
        {"callbackId", 7},
        {"payload", {{"code", 200}, {"msg", "ok"}, {"data", {{"key", "lang"}}}}}}},
      {R"({"name":"fail","callbackId":8})",
       {{"name", "error"}, {"callbackId", 8}, {"payload", {{"code", 0}, {"msg", "boom"}, {"data", nullptr}}}}},
      {R"({"name":"hide","callbackId":9})", {{"name", "hide.callback"}, {"callbackId", 9}, {"payload", ""}}},
      {"not json", {{"name", "error"}, {"payload", {{"code", 0}, {"msg", "invalid message"}, {"data", nullptr}}}}},
      {R"([1,2])", {{"name", "error"}, {"payload", {{"code", 0}, {"msg", "invalid message"}, {"data", nullptr}}}}},
      {R"({"payload":1,"callbackId":10})",
       {{"name", "error"},
        {"callbackId", 10},
        {"payload", {{"code", 0}, {"msg", "invalid message: no name"}, {"data", nullptr}}}}},
      {R"({"name":"","callbackId":11})",
       {{"name", "error"},
        {"callbackId", 11},
        {"payload", {{"code", 0}, {"msg", "invalid message: no name"}, {"data", nullptr}}}}},
      {R"({"name":"init","callbackId":12})",
       {{"name", "init.callback"}, {"callbackId", 12}, {"payload", {{"code", 200}, {"msg", "ok"}, {"data", nullptr}}}}},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(page.SendText(c.frame));
    EXPECT_EQ(page.ReadJson(), c.answer) << c.frame;
  }
  // A binary frame is not a message; a fragmented text frame is one.
  ASSERT_TRUE(page.SendFrame(0x2, R"({"name":"init","callbackId":13})"));
  // The binary payload is a valid request, so the opcode alone is the reason for the error.
  EXPECT_EQ(page.ReadJson()["name"], "error");
  // Text with FIN clear, then a continuation with FIN set: joined they read
  // {"name":"init","callbackId":14}, and one answer with id 14 is expected.
  ASSERT_TRUE(page.SendFrame(0x1, R"({"name":"init",)", false));
  ASSERT_TRUE(page.SendFrame(0x0, R"("callbackId":14})", true));
  json j = page.ReadJson();
  EXPECT_EQ(j["name"], "init.callback");
  EXPECT_EQ(j["callbackId"], 14);
}

// A ping is answered with its own payload; a close is answered with the
// page's code and ends the connection.
TEST_F(BridgeTest, ControlFramesAreAnswered) {
  WsPage page;
  openPage(page);
  ASSERT_TRUE(page.SendFrame(0x9, "are you there"));
  auto pong = page.ReadAnyFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, 0xa);
  EXPECT_EQ(pong->data, "are you there");
  // A close payload starts with its code in network order: 0x03 0xe8 is 3 * 256 + 232 = 1000, a
  // normal close. The explicit length keeps the string at those two bytes.
  ASSERT_TRUE(page.SendFrame(0x8, std::string("\x03\xe8", 2)));
  EXPECT_EQ(WsPage::CloseCode(page.ReadAnyFrame()), 1000);
  EXPECT_TRUE(page.ClosedByServer());
}

TEST_F(BridgeTest, DefaultDispatcherAnswersUnknownNames) {
  WsPage page;
  ASSERT_EQ(page.Open(bridge->port(), target()), 101);
  // With no dispatcher set, an unknown name is still a success: code 200 and an empty msg, not an
  // "error".
  EXPECT_EQ(page.Call({{"name", "no.such.message"}, {"callbackId", 3}}),
            (json{{"name", "no.such.message.callback"},
                  {"callbackId", 3},
                  {"payload", {{"code", 200}, {"msg", ""}, {"data", nullptr}}}}));
}

TEST_F(BridgeTest, SlowHandlerDoesNotHoldTheNextRequest) {
  std::promise<void> release;
  // A shared_future can be copied into the handler, which a plain future cannot. If an ASSERT ends
  // the test early, destroying the promise also makes it ready, so no handler is left waiting.
  std::shared_future<void> released = release.get_future().share();
  bridge->SetDispatcher([released](const std::string& name, const json&) -> Reply {
    if (name == "connect") released.wait();
    return DefaultDispatch(name, json());
  });
  WsPage page;
  ASSERT_EQ(page.Open(bridge->port(), target()), 101);
  ASSERT_TRUE(page.SendJson({{"name", "connect"}, {"callbackId", 1}}));
  ASSERT_TRUE(page.SendJson({{"name", "init"}, {"callbackId", 2}}));
  // "connect" was sent first and is still blocked, so this answer can arrive only if requests of
  // one page are handled side by side.
  json first = page.ReadJson();
  EXPECT_EQ(first["name"], "init.callback");
  EXPECT_EQ(first["callbackId"], 2);
  release.set_value();
  json second = page.ReadJson();
  EXPECT_EQ(second["name"], "connect.callback");
  EXPECT_EQ(second["callbackId"], 1);
}

// The request that ends the run ("close") is still answering when the
// bridge stops: its answer reaches the page before the page is closed.
TEST_F(BridgeTest, StopDeliversTheAnswersOfRunningRequests) {
  std::promise<void> entered;
  bridge->SetDispatcher([&entered](const std::string& name, const json&) -> Reply {
    if (name == "close") {
      // A promise can be set once, so this test may send a single "close".
      entered.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return DefaultDispatch(name, json());
  });
  WsPage page;
  openPage(page);
  ASSERT_TRUE(page.SendJson({{"name", "close"}, {"callbackId", 7}}));
  // Stop must find the handler already running; without this wait it could come before the request
  // has even been read.
  entered.get_future().wait();
  bridge->Stop();
  json answer = page.ReadJson();
  EXPECT_EQ(answer["name"], "close.callback");
  EXPECT_EQ(answer["callbackId"], 7);
}

TEST_F(BridgeTest, BroadcastReachesEveryPageWithoutCallbackId) {
  WsPage a, b;
  openPage(a);
  openPage(b);
  // openPage has waited for an answer on both pages, so the count is settled by now; a finished
  // handshake alone would not guarantee that.
  EXPECT_EQ(bridge->PageCount(), 2u);
  bridge->Broadcast("connect.info", {{"id", 0}});
  for (WsPage* p : {&a, &b}) EXPECT_EQ(p->ReadJson(), (json{{"name", "connect.info"}, {"payload", {{"id", 0}}}}));
}

TEST_F(BridgeTest, BroadcastFromManyThreadsKeepsEachSendersOrder) {
  WsPage page;
  openPage(page);
  constexpr int kThreads = 4, kEach = 50;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t)
    senders.emplace_back([&, t] {
      for (int n = 0; n < kEach; ++n) bridge->Broadcast("connect.info", {{"t", t}, {"n", n}});
    });
  // next[t] is the number due from sender t. Senders may interleave freely: (t0,n0), (t2,n0),
  // (t0,n1) passes, while (t0,n1) before (t0,n0) fails. Reading 4 * 50 = 200 messages also shows
  // that none is lost.
  std::vector<int> next(kThreads, 0);
  for (int i = 0; i < kThreads * kEach; ++i) {
    json j = page.ReadJson();
    ASSERT_EQ(j["name"], "connect.info");
    int t = j["payload"]["t"];
    EXPECT_EQ(j["payload"]["n"], next[t]++);
  }
  for (auto& s : senders) s.join();
}

TEST_F(BridgeTest, PageThatStopsReadingBlocksNobody) {
  WsPage stuck;
  openPage(stuck);
  // Far more than the socket buffers and the page's queue hold: its writer
  // blocks, its queue fills, and Broadcast must still return every time.
  const std::string big(64 * 1024, 'x');
  // 400 messages of 64 KiB make 25 MiB for a page that reads nothing.
  for (int i = 0; i < 400; ++i) bridge->Broadcast("connect.info", {{"fill", big}});
  // Opened after the flood, so the first broadcast it sees is the one sent below.
  WsPage fresh;
  openPage(fresh);
  bridge->Broadcast("server_err", {{"code", 0}});
  EXPECT_EQ(fresh.ReadJson(), (json{{"name", "server_err"}, {"payload", {{"code", 0}}}}));
  stuck.Close();
}

TEST(BridgeLimits, RefuseRatherThanGrow) {
  Bridge bridge(BridgeOptions{.port = 0, .maxPages = 1});
  ASSERT_TRUE(bridge.Start().has_value());
  const std::string target = "/bridge?token=" + bridge.token();
  WsPage first, second;
  ASSERT_EQ(first.Open(bridge.port(), target), 101);
  // Makes sure the first page holds the single place before the second one asks for it.
  ASSERT_EQ(first.Call({{"name", "init"}, {"callbackId", 1}})["name"], "init.callback");
  EXPECT_EQ(second.Open(bridge.port(), target), 503);
  // A message past 1 MiB is answered "error" and closes the page.
  ASSERT_TRUE(first.SendText(std::string((1 << 20) + 1, ' ')));
  EXPECT_EQ(first.ReadJson()["payload"]["msg"], "message too large");
  // A close frame (0x8) and a plain end of the connection are both accepted here; another data
  // frame is not.
  auto after = first.ReadFrame();
  EXPECT_TRUE(!after || after->opcode == 0x8);
}

TEST(BridgeStart, SecondBridgeOnTheSamePortFails) {
  Bridge first(BridgeOptions{.port = 0});
  ASSERT_TRUE(first.Start().has_value());
  // Asks for the very port the first bridge was given, while that one is still listening.
  Bridge second(BridgeOptions{.port = first.port()});
  EXPECT_FALSE(second.Start().has_value());
}

TEST(CheckHandshake, RuleAlone) {
  const std::string tok(64, 'a');
  const std::string origin = "http://127.0.0.1:30501";
  const std::string q = "token=" + tok;
  // 0 means admit; any other result is the HTTP status to refuse with. The third field says
  // whether the request is an upgrade.
  EXPECT_EQ(CheckHandshake({"/bridge", q, true, std::nullopt}, tok, origin), 0);
  EXPECT_EQ(CheckHandshake({"/bridge", q, true, std::string_view(origin)}, tok, origin), 0);
  EXPECT_EQ(CheckHandshake({"/bridge", q, false, std::nullopt}, tok, origin), 404);
  EXPECT_EQ(CheckHandshake({"/bridge/", q, true, std::nullopt}, tok, origin), 404);
  EXPECT_EQ(CheckHandshake({"/bridge", "token=" + tok + "&token=" + tok, true, std::nullopt}, tok, origin), 403);
  EXPECT_EQ(CheckHandshake({"/bridge", q, true, std::nullopt}, "", origin), 403);  // no token yet: nobody
}

// A value ends at '&', at a space or at the end of the text. Each occurrence is replaced, an empty
// value also becomes ***, and text without a token comes back unchanged.
TEST(RedactToken, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"GET /bridge?token=abc123 HTTP/1.1", "GET /bridge?token=*** HTTP/1.1"},
      {"/bridge?x=1&token=abc&y=2", "/bridge?x=1&token=***&y=2"},
      {"token=a token=b", "token=*** token=***"},
      {"token=", "token=***"},
      {"no secret here", "no secret here"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactToken(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace velmo::bridge
