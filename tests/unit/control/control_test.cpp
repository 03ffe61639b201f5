// Message handling without a tunnel: the reply of every message that needs no
// gateway, the "loglist" conditions, decode-over of the gateway record.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "auth/client_cert.h"
#include "auth/profile.h"
#include "base/env_settings.h"
#include "control/manager.h"
#include "control/message.h"
#include "control/records.h"
#include "db/db.h"
#include "db/model/log.h"
#include "db/model/setting.h"
#include "logger/logger.h"
#include "support/checks.h"
#include "sync/close_signal.h"

using namespace velmo;
using nlohmann::json;

namespace {

// Each operation notes its short name in calls before the outcome is decided, so an operation that
// fails is recorded too.
class RecordingWindow final : public control::WindowOps {
 public:
  base::Status Hide() override { return record("hide"); }
  base::Status Minimize() override { return record("mini"); }
  base::Status Close() override { return record("close"); }
  std::vector<std::string> calls;
  bool fail = false;

 private:
  base::Status record(const char* op) {
    calls.push_back(op);
    if (fail) return base::Fail("window gone");
    return {};
  }
};

// Each test gets a fresh database, with the process-wide db::DB pointing at it. The fixture's db_
// owns the database and db::DB only borrows it. The directory name holds just the process id, so
// tests in one process share it, and TearDown has to remove it or one test's settings would reach
// the next.
class MessageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auth::AllowLoopbackCertificateFetch(true);  // the certificate server below listens on loopback
    dir_ = std::filesystem::temp_directory_path() / ("velmo-window-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    auto db = db::Database::Open((dir_ / "data.db").string());
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(db::AutoMigrate(*db_, db::model::SettingTable()));
    ASSERT_TRUE(db::AutoMigrate(*db_, db::model::LogTable()));
    // The default rows need the table made above; the "lang" row that reads "zh-CN" before any
    // update comes from here.
    db::model::CreateDefaultSettings(*db_);
    db::DB = db_.get();
    setenv("VELMO_IPINFO_URL", "http://127.0.0.1:9/json", 1);  // nothing listens: a fast failure
    // Has to follow setenv: the settings are loaded from the environment at this point, so a later
    // change needs another load.
    base::LoadEnv();
  }
  void TearDown() override {
    // The borrowed pointer is cleared before its owner goes, so db::DB never dangles, and the
    // files are removed only once the database is gone. This also runs when SetUp stops at a
    // failed assertion, where db_ may still be null.
    db::DB = nullptr;
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // A message without a payload is sent as JSON null. Every call uses the same win_, so its
  // recorded calls add up over a test.
  control::Answer send(const std::string& name, const json& payload = nullptr) {
    return control::HandleMessages(win_, name, payload);
  }

  std::filesystem::path dir_;
  std::unique_ptr<db::Database> db_;
  RecordingWindow win_;
};

// A file that cannot be opened reads as an empty string, so a caller that needs content has to
// check for it.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The process-wide logger of this program at debug level, on a file of its
// own. Installed once: process-wide loggers are never freed.
const std::filesystem::path& debugLog() {
  // The initialiser of a static local runs on the first call only; later calls return the same
  // path, and the file keeps growing.
  static const std::filesystem::path path = [] {
    std::filesystem::path p = support::MakeTempDir() / "messages.log";
    logger::Install(std::make_unique<logger::Logger>(p.string(), logger::Level::Debug));
    return p;
  }();
  return path;
}

}  // namespace

// The rows run in order against one database and one window, so their order matters: "lang" reads
// "zh-CN" first and "en" only after the setting.update row.
TEST_F(MessageTest, EveryMessageWithoutTunnelIsAnswered) {
  struct Case {
    std::string name;
    json payload;
    // Null means the payload is not compared, for rows where only the error flag matters. An empty
    // string is a real expectation, the reply of the window messages.
    json reply;
    bool error;
  };
  const std::vector<Case> cases = {
      {"init", nullptr, {{"code", 200}, {"msg", ""}, {"data", 0}}, false},
      {"disconnect", nullptr, {{"code", 200}, {"msg", ""}, {"data", nullptr}}, false},
      {"setting.get", {{"key", "lang"}}, {{"code", 200}, {"msg", "ok"}, {"data", "zh-CN"}}, false},
      {"setting.get", {{"key", "missing"}}, {{"code", 200}, {"msg", "ok"}, {"data", ""}}, false},
      {"setting.get",
       json::array(),
       {{"code", 0}, {"msg", "json: cannot unmarshal array into value of type Encryption"}, {"data", nullptr}},
       true},
      {"setting.update", {{"key", "lang"}, {"value", "en"}}, {{"code", 200}, {"msg", ""}, {"data", nullptr}}, false},
      {"setting.get", {{"key", "lang"}}, {{"code", 200}, {"msg", "ok"}, {"data", "en"}}, false},
      {"logadd",
       {{"name", "connect"}, {"desc", "connected to gw"}},
       {{"code", 200}, {"msg", ""}, {"data", nullptr}},
       false},
      {"logadd", {{"name", "x"}, {"desc", 5}}, nullptr, true},
      {"loglist", nullptr, {{"code", 0}, {"msg", "unexpected end of JSON input"}, {"data", nullptr}}, true},
      // Wrong member types get the error reply or count as left out, never "internal error".
      {"loglist", {{"page", nullptr}, {"pageSize", nullptr}}, nullptr, false},
      {"loglist", {{"page", "1"}}, nullptr, true},
      {"loglist", {{"pageSize", 1.5}}, nullptr, true},
      {"loglist", {{"keyword", 5}}, nullptr, true},
      {"loglist", {{"time", "2024-05-31"}}, nullptr, true},
      {"loglist", {{"time", {1, 2}}}, nullptr, true},
      {"loglist", json::array({1}), nullptr, true},
      {"logclean", nullptr, {{"code", 200}, {"msg", ""}, {"data", nullptr}}, false},
      {"hide", nullptr, "", false},
      {"mini", nullptr, "", false},
      {"close", nullptr, "", false},
      {"dock.event.shown", nullptr, "", false},
      {"no.such.message", {{"a", 1}}, {{"code", 200}, {"msg", ""}, {"data", nullptr}}, false},
      {"Init", nullptr, {{"code", 200}, {"msg", ""}, {"data", nullptr}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.payload.dump());
    auto a = send(c.name, c.payload);
    EXPECT_EQ(a.error.has_value(), c.error);
    if (!c.reply.is_null()) {
      EXPECT_EQ(a.payload, c.reply);
    }
    // Error rows without a fixed reply still have to carry code 0, which the page can tell from
    // the 200 of a success.
    if (c.error) {
      EXPECT_EQ(a.payload["code"], 0);
    }
  }
  // The table has one "close" row but two closes are expected: the second comes from
  // "dock.event.shown". Unknown names after it add nothing.
  EXPECT_EQ(win_.calls, (std::vector<std::string>{"hide", "mini", "close", "close"}));
}

// Settings read and changed are logged, the token masked as the store masks it.
TEST_F(MessageTest, SettingsAreLoggedWithTheTokenMasked) {
  const std::filesystem::path& log = debugLog();
  // The log file may already hold entries from earlier in the process; only what is written past
  // this size belongs to this test.
  const size_t before = readFile(log).size();
  struct Case {
    std::string name;
    json payload;
    std::string msg, fields;
  } cases[] = {
      {"setting.update",
       {{"key", "token"}, {"value", "tk-9f3e1c"}},
       "setting changed",
       R"({"key":"token","value":"******"})"},
      {"setting.get", {{"key", "token"}}, "setting read", R"({"key":"token","value":"******"})"},
      {"setting.update", {{"key", "lang"}, {"value", "en"}}, "setting changed", R"({"key":"lang","value":"en"})"},
      {"setting.get", {{"key", "lang"}}, "setting read", R"({"key":"lang","value":"en"})"},
  };
  // Output is captured around a single send, so a line found in it belongs to that row and not to
  // a neighbour.
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    auto a = send(c.name, c.payload);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(a.error.has_value()) << c.name;
    // The fields are matched as text right after the message and a tab, so the order of the JSON
    // keys counts as well.
    EXPECT_NE(out.find(c.msg + "\t" + c.fields), std::string::npos) << c.name << ": " << out;
    EXPECT_EQ(out.find("tk-9f3e1c"), std::string::npos) << out;
  }
  // Flushed before the file is read, so the checks do not depend on when the logger writes its
  // entries out.
  logger::Get().Flush();
  const std::string written = readFile(log).substr(before);
  EXPECT_EQ(written.find("tk-9f3e1c"), std::string::npos);
  // Gives the check above its worth: an empty file would hold no token either.
  EXPECT_NE(written.find(cases[0].msg + "\t" + cases[0].fields), std::string::npos);
  EXPECT_EQ(send("setting.get", {{"key", "token"}}).payload["data"], "tk-9f3e1c");  // the page still gets it
}

// Every message the page sends (read from its module of core commands)
// reaches a handler of its own; any other name, whatever its payload, gets
// the plain answer.
TEST_F(MessageTest, EveryPageMessageHasAHandler) {
  const std::string page = readFile(VELMO_PAGE_COMMANDS);
  // Group 1 is the name between single quotes directly after "send(". A call written with double
  // quotes or with a variable is not picked up.
  const std::regex sent(R"(send\('([^']+)')");
  std::set<std::string> names;
  // The iterator refers to both page and sent, so they have to outlive the loop. The set drops
  // repeats, which makes the count below one of distinct names.
  for (std::sregex_iterator it(page.begin(), page.end(), sent), end; it != end; ++it) names.insert((*it)[1]);
  // An unreadable file gives an empty text and no names, and the handler loop would then pass
  // without checking anything.
  EXPECT_GE(names.size(), 12u) << "the page's commands were not found in " << VELMO_PAGE_COMMANDS;
  names.insert({"init", "dock.event.shown"});  // named by the message set, sent by no page
  for (const auto& name : names) EXPECT_TRUE(control::HasHandler(name)) << name;
  const json plain = {{"code", 200}, {"msg", ""}, {"data", nullptr}};
  // Near misses of real names: another case, a bare prefix, a trailing blank. Handlers are found
  // by the exact name only.
  for (const char* name : {"", "no.such.message", "Init", "setting", "setting.get ", "window.show", "close.callback"}) {
    EXPECT_FALSE(control::HasHandler(name)) << name;
    for (const json& payload : {json(nullptr), json{{"a", 1}}, json::array({1})}) {
      auto a = send(name, payload);
      EXPECT_FALSE(a.error.has_value()) << name;
      EXPECT_EQ(a.payload, plain) << name;
    }
  }
  EXPECT_TRUE(win_.calls.empty());
}

// A gateway whose login never answers: a second "connect" and a
// "disconnect" are answered while the first still waits.
TEST_F(MessageTest, ConnectWhileOneRunsIsAnsweredAtOnce) {
  // The port in addr stays 0, so bind picks a free one and getsockname reads it back for the
  // certificate URL.
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  auth::Prof.Initialized = true;  // the host's interface is not looked up
  const json dev = {
      {"id", 1}, {"ip_port", "127.0.0.1:9"}, {"ca_path", fmt::format("http://127.0.0.1:{}/client.p12", port)}};
  // std::launch::async forces a thread of its own. A deferred call would start only when its
  // result is asked for, and the poll below would wait in vain.
  auto first = std::async(std::launch::async, [&] { return send("connect", dev); });
  // The first attempt is fetching its certificate from a server that never answers.
  pollfd p{lfd, POLLIN, 0};
  // A pending connection proves that the first attempt is under way. Without this wait the second
  // "connect" could start first and be the one that runs.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  // Accepted but never answered: while this descriptor stays open the first attempt has nothing to
  // read and remains blocked.
  int held = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  ASSERT_GE(held, 0);

  auto second = std::async(std::launch::async, [&] { return send("connect", dev); });
  ASSERT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto refused = second.get();
  ASSERT_TRUE(refused.error.has_value());
  EXPECT_EQ(refused.payload["msg"], control::kConnectRunning);
  // A wait of zero seconds only looks at the state: the first attempt is still running, so the
  // refusal came during it and not after it.
  EXPECT_EQ(first.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  auto disc = std::async(std::launch::async, [&] { return send("disconnect"); });
  ASSERT_EQ(disc.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(disc.get().payload["code"], 200);

  ::close(held);  // the certificate server hangs up: the first attempt ends
  ::close(lfd);
  ASSERT_EQ(first.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(first.get().error.has_value());
  // The flag is process-wide and is put back so that later tests do not inherit it.
  auth::Prof.Initialized = false;
}

// A fault inside a pass of the status loop is logged, and the loop goes on.
TEST(Loop, SurvivesAFaultInAPass) {
  std::mutex mu;
  std::condition_variable cv;
  // Written by the loop's thread and read by this one, always under mu while the loop runs.
  int sent = 0;
  control::SetAddressProbe([] { return std::string(); });
  control::SetMessageSender([&](std::string_view, const json&) {
    std::lock_guard lock(mu);
    // Counted and notified before the throw, so the faulty call is number 1. Reaching 2 means that
    // the loop called the sender again after the fault.
    ++sent;
    cv.notify_all();
    if (sent == 1) throw std::runtime_error("sender fault");
  });
  sync::CloseSignal stop;
  std::thread loop([&] { control::Loop(stop); });
  {
    std::unique_lock lock(mu);
    // EXPECT and not ASSERT: returning early would destroy a thread that is still joinable, which
    // ends the whole program.
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return sent >= 2; }));
  }
  // The sender refers to mu, cv and sent on this stack, so the loop is stopped and joined before
  // the sender is taken away and those variables go.
  stop.TryFire();
  loop.join();
  control::SetMessageSender(nullptr);
  control::SetAddressProbe(nullptr);
}

// The window's own error text comes through unchanged, while the payload is the same empty string
// as after a success.
TEST_F(MessageTest, WindowOperationFailureIsTheError) {
  win_.fail = true;
  auto a = send("hide");
  ASSERT_TRUE(a.error.has_value());
  EXPECT_EQ(a.error->text(), "window gone");
  EXPECT_EQ(a.payload, "");
}

// Four entries are added but three are listed: "x" is one character long, and the query keeps only
// descriptions longer than that.
TEST_F(MessageTest, LogListFiltersByKeywordOrDaysAndHidesShortDescriptions) {
  for (const char* d : {"vpn connected", "vpn disconnected", "x", "gateway error"})
    ASSERT_FALSE(send("logadd", {{"name", "event"}, {"desc", d}}).error.has_value());
  // A single date is no range and adds no condition, so entries written now are still found.
  auto all = send("loglist", {{"page", 1}, {"pageSize", 10}, {"time", {"2024-05-31"}}});
  EXPECT_EQ(all.payload["data"]["total"], 3);
  EXPECT_EQ(all.payload["data"]["list"][0]["desc"], "gateway error");  // newest first

  // The 1999 range alone matches nothing, as the next query shows, so a total of 2 means it was
  // ignored. Page and page size may be left out.
  auto kw = send("loglist", {{"keyword", "vpn"}, {"time", {"1999-01-01", "1999-01-02"}}});
  EXPECT_EQ(kw.payload["data"]["total"], 2);  // keyword wins over time

  auto past = send("loglist", {{"time", {"1999-01-01", "1999-01-02"}}});
  EXPECT_EQ(past.payload["data"]["total"], 0);

  // An injection attempt is a plain keyword: bound, never spliced.
  auto inj = send("loglist", {{"keyword", "' or 1=1 --"}});
  EXPECT_EQ(inj.payload["data"]["total"], 0);
}

// Condition and parameters are checked together because they have to match in number and order:
// the keyword form has three placeholders, filled by 1 and the pattern twice, once for each
// column.
TEST(LogQuery, ConditionsAndParameters) {
  auto kw = control::BuildLogQuery({{"keyword", "vpn"}, {"time", {"2024-05-31", "2024-06-02"}}});
  ASSERT_TRUE(kw);
  EXPECT_EQ(kw->condition, "1=? and (`desc` like ? or `name` like ? ) and length(`desc`) > 1");
  EXPECT_EQ(json(kw->params), json({1, "%vpn%", "%vpn%"}));

  // The time of day is replaced: an end of "2024-06-02 13:14:15" becomes 23:59:59 of that day.
  auto days = control::BuildLogQuery({{"time", {"2024-05-31", "2024-06-02 13:14:15"}}});
  ASSERT_TRUE(days);
  EXPECT_EQ(days->condition, "1=? and created_at > ? and created_at < ? and length(`desc`) > 1");
  EXPECT_EQ(json(days->params), json({1, "2024-05-31 00:00:00", "2024-06-02 23:59:59"}));

  auto one = control::BuildLogQuery({{"time", {"2024-05-31"}}});
  ASSERT_TRUE(one);
  // The trailing blank is part of the compared text; the other two forms end without one.
  EXPECT_EQ(one->condition, "1=? and length(`desc`) > 1 ");
  EXPECT_EQ(json(one->params), json({1}));

  // Text that is no date gives an empty string. Slashes are accepted as separators and come out as
  // dashes.
  EXPECT_EQ(control::DayStart("not a date"), "");
  EXPECT_EQ(control::DayEnd("2024/02/29"), "2024-02-29 23:59:59");
}

TEST(DeviceReq, DecodeOverKeepsAbsentFields) {
  control::DeviceReq r;
  ASSERT_TRUE(control::DecodeOver(
      {{"id", 7}, {"ip_port", "198.18.2.2:443"}, {"ca_path", "http://x/c.p12"}, {"username", "u"}, {"password", "p"}},
      r));
  // Decoded over the same object: password and status change, and the members not named here keep
  // the values of the first call.
  ASSERT_TRUE(control::DecodeOver({{"password", "p2"}, {"status", 1}}, r));
  EXPECT_EQ(r.Id, 7);
  EXPECT_EQ(r.IpPort, "198.18.2.2:443");
  EXPECT_EQ(r.Password, "p2");
  EXPECT_EQ(r.Status, 1);
  // Numbers beyond int64, or not whole, are refused rather than wrapped or cast.
  struct Num {
    json value;
    bool ok;
    // The id expected afterwards. It starts at 7, so a refused row that expects 7 shows that the
    // field was left untouched.
    int64_t id;
  } nums[] = {
      {json(UINT64_MAX), false, 7},
      {json(uint64_t{INT64_MAX}), true, INT64_MAX},
      {json(INT64_MIN), true, INT64_MIN},
      {json(1e30), false, 7},
      {json(-1e30), false, 7},
      {json(9223372036854775808.0), false, 7},
      {json(12.0), true, 12},
      {json(1.5), false, 7},
  };
  // The floating-point 9223372036854775808.0 is 2^63, one more than INT64_MAX. Converted to
  // double, INT64_MAX rounds to that same value, so a plain "not greater" comparison would let it
  // in. 12.0 is whole and is taken as 12.
  for (const auto& n : nums) {
    control::DeviceReq d;
    d.Id = 7;
    EXPECT_EQ(control::DecodeOver({{"id", n.value}}, d).has_value(), n.ok) << n.value.dump();
    EXPECT_EQ(d.Id, n.id) << n.value.dump();
  }
  // A failed decode can still have changed the object: the bad id is reported and keeps its 7, yet
  // ip is stored.
  auto bad = control::DecodeOver({{"id", "seven"}, {"ip", "198.18.2.9"}}, r);
  EXPECT_FALSE(bad);
  EXPECT_EQ(r.Ip, "198.18.2.9");  // the rest still taken
  EXPECT_EQ(r.Id, 7);
  auto j = control::ToJson(r);
  EXPECT_EQ(j.begin().key(), "address");
  // Neither decoded object named this member; it is written all the same, as 0.
  EXPECT_EQ(j["connected"], 0);
}

TEST(ConnectInfo, IdFirstThenTunnelFields) {
  // Without a tunnel the id stands alone.
  EXPECT_EQ(control::ConnectInfoJson(0, nullptr).dump(), R"({"id":0})");
  json tunnel = {{"VPNAddress", "198.18.100.2"}, {"DtlsConnected", false}};
  auto j = control::ConnectInfoJson(7, &tunnel);
  // Sorted by byte value, "DtlsConnected" would come before "id", so this checks that the id is
  // placed first on purpose.
  EXPECT_EQ(j.begin().key(), "id");
  EXPECT_EQ(j["VPNAddress"], "198.18.100.2");
}
