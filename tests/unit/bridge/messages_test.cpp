// The envelope, the token, the task pool and the headless pieces: no sockets.
#include <signal.h>

#include <atomic>
#include <future>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "base/env_settings.h"
#include "bridge/envelope.h"
#include "bridge/headless.h"
#include "bridge/page_address.h"
#include "bridge/task_pool.h"
#include "bridge/token.h"

namespace velmo::bridge {
namespace {

using nlohmann::json;

// {"name":"x","payload":[[…]]} with the payload depth levels deep.
std::string nested(int depth) {
  return R"({"name":"x","payload":)" + std::string(static_cast<size_t>(depth), '[') +
         std::string(static_cast<size_t>(depth), ']') + "}";
}
json nestedPayload(int depth) {
  json j = json::array();
  for (int i = 1; i < depth; ++i) j = json::array({j});
  return j;
}

TEST(ParseRequest, Table) {
  struct Case {
    std::string text;
    std::string name, fault;
    json payload, callbackId;
  } cases[] = {
      {R"({"name":"connect","payload":{"id":3},"callbackId":5})", "connect", "", {{"id", 3}}, 5},
      {R"({"name":"init"})", "init", "", nullptr, nullptr},
      {R"({"name":"init","callbackId":"a1"})", "init", "", nullptr, "a1"},
      {"", "", "invalid message", nullptr, nullptr},
      {"{", "", "invalid message", nullptr, nullptr},
      {R"("connect")", "", "invalid message", nullptr, nullptr},
      {R"({"name":7,"callbackId":2})", "", "invalid message: no name", nullptr, 2},
      // Nesting: 32 levels of payload are read, more are refused unparsed;
      // brackets inside a text do not count.
      {nested(31), "x", "", nestedPayload(31), nullptr},
      {nested(2000), "", "invalid message: nested too deep", nullptr, nullptr},
      {R"({"name":"x","payload":")" + std::string(2000, '[') + R"(\"{"})", "x", "", std::string(2000, '[') + "\"{",
       nullptr},
  };
  for (const auto& c : cases) {
    Request r = ParseRequest(c.text);
    EXPECT_EQ(r.name, c.name) << c.text;
    EXPECT_EQ(r.fault, c.fault) << c.text;
    EXPECT_EQ(r.payload, c.payload) << c.text;
    EXPECT_EQ(r.callbackId, c.callbackId) << c.text;
  }
}

TEST(AnswerFrame, NamesAndPayloads) {
  Request req = ParseRequest(R"({"name":"hide","callbackId":4})");
  EXPECT_EQ(json::parse(AnswerFrame(req, Reply{json(""), std::nullopt})),
            (json{{"name", "hide.callback"}, {"payload", ""}, {"callbackId", 4}}));
  EXPECT_EQ(json::parse(AnswerFrame(req, Reply{json(), base::Error("hide failed")})),
            (json{{"name", "error"}, {"payload", ErrorPayload("hide failed")}, {"callbackId", 4}}));
  json given{{"code", 0}, {"msg", "x"}, {"data", nullptr}};
  EXPECT_EQ(json::parse(AnswerFrame(req, Reply{given, base::Error("x")}))["payload"], given);
  Request noCallback = ParseRequest(R"({"name":"init"})");
  EXPECT_EQ(json::parse(AnswerFrame(noCallback, DefaultDispatch("init", json()))),
            (json{{"name", "init.callback"}, {"payload", {{"code", 200}, {"msg", ""}, {"data", nullptr}}}}));
  EXPECT_EQ(json::parse(MessageFrame("connect.error", {{"id", -1}})),
            (json{{"name", "connect.error"}, {"payload", {{"id", -1}}}}));
  // Invalid UTF-8 from the system is replaced, not thrown on.
  EXPECT_NO_THROW(MessageFrame("connect.info", {{"msg", std::string("\xff\xfe")}}));
}

TEST(BridgeToken, RandomHexAndConstantTimeCompare) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    auto t = NewBridgeToken();
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->size(), 64u);
    EXPECT_EQ(t->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 8u);
  struct Case {
    std::string expected, given;
    bool equal;
  } cases[] = {{"abcd", "abcd", true},
               {"abcd", "abce", false},
               {"abcd", "abc", false},
               {"abcd", "abcde", false},
               {"", "", false}};
  for (const auto& c : cases) EXPECT_EQ(TokenEquals(c.expected, c.given), c.equal) << c.given;
}

TEST(TaskPool, LongTaskLeavesTheOthersRunningAndTheQueueIsBounded) {
  TaskPool pool(2, 1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> ranSecond;
  ASSERT_TRUE(pool.Submit([released] { released.wait(); }));
  ASSERT_TRUE(pool.Submit([&] { ranSecond.set_value(); }));
  ranSecond.get_future().wait();  // ran while the first still blocks
  std::promise<void> thirdRuns;
  ASSERT_TRUE(pool.Submit([released, &thirdRuns] {
    thirdRuns.set_value();
    released.wait();
  }));
  thirdRuns.get_future().wait();
  std::atomic<int> queuedRan{0};
  EXPECT_TRUE(pool.Submit([&] { queuedRan++; }));   // both threads busy: waits in the queue
  EXPECT_FALSE(pool.Submit([&] { queuedRan++; }));  // queue full
  release.set_value();
  pool.Stop();
  EXPECT_EQ(queuedRan, 1);
  EXPECT_FALSE(pool.Submit([] {}));
}

TEST(PageAddress, Forms) {
  EXPECT_EQ(FileServerOrigin(), "http://127.0.0.1:30501");
  EXPECT_EQ(BridgeUrl(30500, "ab12"), "ws://127.0.0.1:30500/bridge?token=ab12");
  EXPECT_EQ(PageAddress(30501, 30500, "ab12"), "http://127.0.0.1:30501/#/login?bridge=ab12");
  EXPECT_EQ(PageAddress(4000, 4001, "ab12"), "http://127.0.0.1:4000/#/login?bridge=ab12&bridgePort=4001");
  EXPECT_EQ(InjectedScript(30500, "ab12"),
            "Object.defineProperty(window, \"velmoBridge\", {value: Object.freeze("
            "{\"port\":30500,\"token\":\"ab12\",\"url\":\"ws://127.0.0.1:30500/bridge?token=ab12\"}), "
            "writable: false, configurable: false});");
  EXPECT_EQ(PageAddress(30501, 30500, "ab12", "https://198.18.2.2:8443/x?a=1"),
            "http://127.0.0.1:30501/#/login?bridge=ab12&server=https%3A%2F%2F198.18.2.2%3A8443%2Fx%3Fa%3D1");
  EXPECT_NE(InjectedScript(30500, "ab12", "https://198.18.2.2:8443").find("\"serverUrl\":\"https://198.18.2.2:8443\""),
            std::string::npos);
}

TEST(PageAddress, ManagementServerFromEnvironment) {
  const char* before = std::getenv("VELMO_SERVER_URL");
  const std::string saved = before != nullptr ? before : "";
  setenv("VELMO_SERVER_URL", "https://198.18.2.2:8443", 1);
  base::LoadEnv();
  EXPECT_EQ(ManagementServerUrl(), "https://198.18.2.2:8443");
  // Not an http(s) address, or one that could break out of a quoted value: the built-in one.
  for (const char* bad : {"javascript:alert(1)", "https://a b", "https://x\"y", "file:///etc/passwd"}) {
    setenv("VELMO_SERVER_URL", bad, 1);
    base::LoadEnv();
    EXPECT_TRUE(ManagementServerUrl().starts_with("https://")) << bad;
    EXPECT_NE(ManagementServerUrl(), bad);
  }
  if (before != nullptr) {
    setenv("VELMO_SERVER_URL", saved.c_str(), 1);
  } else {
    unsetenv("VELMO_SERVER_URL");
  }
  base::LoadEnv();
}

TEST(StopWaiter, WakesOnRequestAndOnSignal) {
  {
    StopWaiter w;
    EXPECT_THROW(StopWaiter second, std::logic_error);
    w.RequestStop();
    testing::internal::CaptureStdout();
    RunHeadless("http://127.0.0.1:30501/#/login?bridge=ab12", w);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "http://127.0.0.1:30501/#/login?bridge=ab12\n");
  }
  for (int sig : {SIGTERM, SIGINT}) {
    StopWaiter w;
    ASSERT_EQ(::raise(sig), 0);
    w.Wait();
  }
}

}  // namespace
}  // namespace velmo::bridge
