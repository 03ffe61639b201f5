#include "control/message.h"

#include <atomic>
#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "control/error_kind.h"
#include "control/hostinfo.h"
#include "control/manager.h"
#include "control/records.h"
#include "db/db.h"
#include "db/model/log.h"
#include "db/model/setting.h"
#include "db/time.h"
#include "logger/logger.h"
#include "session/session.h"
#include "vpnc/local_interface.h"

namespace velmo::control {

namespace {

nlohmann::json response(int code, std::string msg, nlohmann::json data = nullptr) {
  return ToJson(Response{code, std::move(msg), std::move(data)});
}

Answer ok(std::string msg = "", nlohmann::json data = nullptr) {
  return {response(200, std::move(msg), std::move(data)), {}};
}

Answer failure(const base::Error& e) { return {response(0, e.text()), e}; }

// A failed "connect": the raw text for the log and the window's details
// line, and the kind the window words in the user's language.
Answer connectFailure(const base::Error& e, ErrorKind kind) {
  return {response(0, e.text(), nlohmann::json{{"kind", KindName(kind)}}), e};
}

// What a setting line on standard output shows: the value under "token" is
// a credential, masked as the store masks it.
std::string shownValue(const std::string& key, const std::string& value) {
  return key == "token" && !value.empty() ? "******" : value;
}

// Only one gateway can be connected, so only one "connect" runs; the others
// are answered at once instead of holding a bridge task each.
std::atomic<bool> connectRunning{false};
struct ConnectAdmission {
  const bool admitted = !connectRunning.exchange(true);
  ~ConnectAdmission() {
    if (admitted) connectRunning.store(false);
  }
};

// A window operation: "<name>: start", the operation, "<name>: stop".
Answer windowOp(const std::string& name, const std::function<base::Status()>& op, bool logStart) {
  if (logStart) logger::Debugf("{}: {}", name, "start");
  auto st = op();
  logger::Debugf("{}: {}", name, "stop");
  if (!st) {
    logger::Error(st.error().text());
    return {nlohmann::json(""), st.error()};
  }
  return {nlohmann::json(""), {}};
}

// Reads "2024-05-31", "2024-05-31 10:00:00", "2024-05-31T10:00:00" and RFC 3339
// times; the day is taken in the local time zone.
bool localDay(const std::string& entry, std::tm& day) {
  if (entry.find('T') != std::string::npos &&
      (entry.back() == 'Z' || entry.find('+', 10) != std::string::npos || entry.find('-', 10) != std::string::npos)) {
    auto t = db::ParseTime(entry);
    if (!t) return false;
    std::time_t secs = static_cast<std::time_t>(t->seconds);
    return localtime_r(&secs, &day) != nullptr;
  }
  for (const char* f : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M:%S", "%Y-%m-%d %H:%M", "%Y-%m-%d", "%Y/%m/%d"}) {
    std::tm tm{};
    const char* end = strptime(entry.c_str(), f, &tm);
    if (end != nullptr && *end == '\0') {
      day = tm;
      return true;
    }
  }
  return false;
}

std::string dayText(const std::string& entry, bool end) {
  std::tm d{};
  if (!localDay(entry, d)) return "";
  return fmt::format("{:04d}-{:02d}-{:02d} {}", d.tm_year + 1900, d.tm_mon + 1, d.tm_mday,
                     end ? "23:59:59" : "00:00:00");
}

}  // namespace

std::string DayStart(const std::string& entry) { return dayText(entry, false); }
std::string DayEnd(const std::string& entry) { return dayText(entry, true); }

base::Result<LogQuery> BuildLogQuery(const nlohmann::json& payload) {
  if (!payload.is_object()) return base::Fail("unexpected end of JSON input");
  std::string keyword;
  std::vector<std::string> times;
  if (auto it = payload.find("keyword"); it != payload.end() && !it->is_null()) {
    if (!it->is_string()) return base::Fail("json: cannot unmarshal into field keyword of type string");
    keyword = *it;
  }
  if (auto it = payload.find("time"); it != payload.end() && !it->is_null()) {
    if (!it->is_array()) return base::Fail("json: cannot unmarshal into field time of type []string");
    for (const auto& t : *it) {
      if (!t.is_string()) return base::Fail("json: cannot unmarshal into field time of type string");
      times.push_back(t);
    }
  }
  for (const char* key : {"page", "pageSize"})
    if (auto it = payload.find(key); it != payload.end() && !it->is_null() && !it->is_number_integer())
      return base::Fail(fmt::format("json: cannot unmarshal into field {} of type int", key));
  LogQuery q;
  q.params.push_back(1);
  if (!keyword.empty()) {
    q.condition = "1=? and (`desc` like ? or `name` like ? ) and length(`desc`) > 1";
    q.params.push_back("%" + keyword + "%");
    q.params.push_back("%" + keyword + "%");
  } else if (times.size() == 2) {
    q.condition = "1=? and created_at > ? and created_at < ? and length(`desc`) > 1";
    q.params.push_back(DayStart(times[0]));
    q.params.push_back(DayEnd(times[1]));
  } else {
    q.condition = "1=? and length(`desc`) > 1 ";
  }
  return q;
}

Answer HandleMessages(WindowOps& w, const std::string& name, const nlohmann::json& payload) {
  logger::Debugf("event: {}", name);
  const bool empty = payload.is_null() || (payload.is_string() && payload.get<std::string>().empty());

  if (name == "init") return ok("", ProfileId());

  if (name == "connect") {
    // Refused before the record is touched: the running attempt keeps its own.
    ConnectAdmission admission;
    if (!admission.admitted) return connectFailure(base::Error(kConnectRunning), ErrorKind::Other);
    DeviceReq dev = ConnectInfoRecord();
    if (!empty) {
      auto st = DecodeOver(payload, dev);
      SetConnectInfoRecord(dev);
      if (!st) return connectFailure(st.error(), ErrorKind::Other);
    }
    if (session::Sess.CSess()) return {response(0, "connected"), {}};
    bool alreadyUp = false;
    ErrorKind kind = ErrorKind::Other;
    if (auto st = Connect(dev, &alreadyUp, &kind); !st) {
      DisConnectAfterFailedConnect();
      // Not online: the loop must not report a lost tunnel that never was.
      SetServerState("offline");
      return connectFailure(st.error(), kind);
    }
    if (alreadyUp) return {response(0, "connected"), {}};
    monitor();
    SetServerState("online");
    // The page sent the password; its answer need not carry it back.
    dev.Password.clear();
    return ok("connected", ToJson(dev));
  }

  if (name == "disconnect") {
    logger::Debugf("disconnect: {}", "start");
    DisConnect();
    return ok();
  }

  if (name == "deviceInfo") return ok("", DeviceInformation());

  if (name == "tunlist") return ok("ok", nlohmann::json{{"tun", vpnc::LocalInterface().Name}, {"list", getTun()}});

  if (name == "setting.get") {
    Encryption e;
    if (!empty)
      if (auto st = DecodeOver(payload, e); !st) return failure(st.error());
    db::model::Setting s;
    (void)db::model::SettingModel.Info(*db::DB, e.Key, s);
    std::printf("%s\n", shownValue(e.Key, s.Value).c_str());
    std::fflush(stdout);
    return ok("ok", s.Value);
  }

  if (name == "setting.update") {
    Encryption e;
    if (!empty)
      if (auto st = DecodeOver(payload, e); !st) return failure(st.error());
    std::printf("&{%s %s}\n", e.Key.c_str(), shownValue(e.Key, e.Value).c_str());
    std::fflush(stdout);
    if (auto st = db::model::SettingModel.Update(*db::DB, e.Key, e.Value); !st) return failure(st.error());
    return ok();
  }

  if (name == "logadd") {
    auto entry = db::model::DecodeLog(payload.dump());
    if (!entry) return failure(entry.error());
    if (auto st = db::model::LogModel.Create(*db::DB, *entry); !st) return failure(st.error());
    return ok();
  }

  if (name == "loglist") {
    if (empty) return failure(base::Error("unexpected end of JSON input"));
    auto q = BuildLogQuery(payload);
    if (!q) return failure(q.error());
    // BuildLogQuery has checked both are integers or null; null counts as 0.
    auto intOf = [&](const char* key) {
      auto it = payload.find(key);
      return it == payload.end() || it->is_null() ? 0 : it->get<int>();
    };
    const int page = intOf("page");
    const int pageSize = intOf("pageSize");
    std::vector<db::Value> args;
    for (const auto& p : q->params) {
      if (p.is_number_integer())
        args.emplace_back(p.get<int64_t>());
      else
        args.emplace_back(p.get<std::string>());
    }
    auto result = db::model::LogModel.ListPage(*db::DB, page, pageSize, q->condition, args);
    nlohmann::json list = nlohmann::json::array();
    for (const auto& l : result.list) list.push_back(l);
    return ok("ok", nlohmann::json{{"total", result.total}, {"list", list}});
  }

  if (name == "logclean") {
    if (auto st = db::model::LogModel.DeleteAll(*db::DB); !st) return failure(st.error());
    return ok();
  }

  if (name == "hide")
    return windowOp(
        "hide", [&] { return w.Hide(); }, true);
  if (name == "mini")
    return windowOp(
        "mini", [&] { return w.Minimize(); }, true);
  if (name == "close" || name == "dock.event.shown") {
    DisConnect();
    return windowOp(
        "close", [&] { return w.Close(); }, false);
  }

  return ok();
}

}  // namespace velmo::control
