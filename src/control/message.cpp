#include "control/message.h"

#include <atomic>
#include <ctime>
#include <string_view>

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
Answer windowOp(const char* name, WindowOps& w, base::Status (WindowOps::*op)(), bool logStart) {
  if (logStart) logger::Debugf("{}: {}", name, "start");
  auto st = (w.*op)();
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

namespace {

// One handler per message name; the payload as the page sent it (null or
// the empty text when it sent none).
using Handler = Answer (*)(WindowOps& w, const nlohmann::json& payload);

bool emptyPayload(const nlohmann::json& p) {
  return p.is_null() || (p.is_string() && p.get_ref<const std::string&>().empty());
}

Answer onInit(WindowOps&, const nlohmann::json&) { return ok("", ProfileId()); }

Answer onConnect(WindowOps&, const nlohmann::json& payload) {
  // Refused before the record is touched: the running attempt keeps its own.
  ConnectAdmission admission;
  if (!admission.admitted) return connectFailure(base::Error(kConnectRunning), ErrorKind::Other);
  DeviceReq dev = ConnectInfoRecord();
  if (!emptyPayload(payload)) {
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

Answer onDisconnect(WindowOps&, const nlohmann::json&) {
  logger::Debugf("disconnect: {}", "start");
  DisConnect();
  return ok();
}

Answer onDeviceInfo(WindowOps&, const nlohmann::json&) { return ok("", DeviceInformation()); }

Answer onTunList(WindowOps&, const nlohmann::json&) {
  return ok("ok", nlohmann::json{{"tun", vpnc::LocalInterface().Name}, {"list", getTun()}});
}

Answer onSettingGet(WindowOps&, const nlohmann::json& payload) {
  Encryption e;
  if (!emptyPayload(payload))
    if (auto st = DecodeOver(payload, e); !st) return failure(st.error());
  db::model::Setting s;
  (void)db::model::SettingModel.Info(*db::DB, e.Key, s);
  logger::Debug("setting read", {{"key", e.Key}, {"value", db::model::ShownSettingValue(e.Key, s.Value)}});
  return ok("ok", s.Value);
}

Answer onSettingUpdate(WindowOps&, const nlohmann::json& payload) {
  Encryption e;
  if (!emptyPayload(payload))
    if (auto st = DecodeOver(payload, e); !st) return failure(st.error());
  logger::Info("setting changed", {{"key", e.Key}, {"value", db::model::ShownSettingValue(e.Key, e.Value)}});
  if (auto st = db::model::SettingModel.Update(*db::DB, e.Key, e.Value); !st) return failure(st.error());
  return ok();
}

Answer onLogAdd(WindowOps&, const nlohmann::json& payload) {
  auto entry = db::model::DecodeLog(payload.dump());
  if (!entry) return failure(entry.error());
  if (auto st = db::model::LogModel.Create(*db::DB, *entry); !st) return failure(st.error());
  return ok();
}

Answer onLogList(WindowOps&, const nlohmann::json& payload) {
  if (emptyPayload(payload)) return failure(base::Error("unexpected end of JSON input"));
  auto q = BuildLogQuery(payload);
  if (!q) return failure(q.error());
  // BuildLogQuery has checked both are integers or null; null counts as 0.
  auto intOf = [&](const char* key) {
    auto it = payload.find(key);
    return it == payload.end() || it->is_null() ? 0 : it->get<int>();
  };
  std::vector<db::Value> args;
  for (const auto& p : q->params) {
    if (p.is_number_integer())
      args.emplace_back(p.get<int64_t>());
    else
      args.emplace_back(p.get<std::string>());
  }
  auto result = db::model::LogModel.ListPage(*db::DB, intOf("page"), intOf("pageSize"), q->condition, args);
  nlohmann::json list = nlohmann::json::array();
  for (const auto& l : result.list) list.push_back(l);
  return ok("ok", nlohmann::json{{"total", result.total}, {"list", list}});
}

Answer onLogClean(WindowOps&, const nlohmann::json&) {
  if (auto st = db::model::LogModel.DeleteAll(*db::DB); !st) return failure(st.error());
  return ok();
}

Answer onHide(WindowOps& w, const nlohmann::json&) { return windowOp("hide", w, &WindowOps::Hide, true); }

Answer onMini(WindowOps& w, const nlohmann::json&) { return windowOp("mini", w, &WindowOps::Minimize, true); }

// Closing the window ends the client: the tunnel goes first.
Answer onClose(WindowOps& w, const nlohmann::json&) {
  DisConnect();
  return windowOp("close", w, &WindowOps::Close, false);
}

struct Command {
  std::string_view name;
  Handler handle;
};

// Every message the core answers by name (whole and case-sensitive); any
// other name gets the plain answer of HandleMessages.
constexpr Command kCommands[] = {
    {"init", onInit},
    {"connect", onConnect},
    {"disconnect", onDisconnect},
    {"deviceInfo", onDeviceInfo},
    {"tunlist", onTunList},
    {"setting.get", onSettingGet},
    {"setting.update", onSettingUpdate},
    {"logadd", onLogAdd},
    {"loglist", onLogList},
    {"logclean", onLogClean},
    {"hide", onHide},
    {"mini", onMini},
    {"close", onClose},
    // The dock's "shown" event of the macOS shell the messages were written
    // for; this page never sends it. Kept as the message set names it: it
    // means close.
    {"dock.event.shown", onClose},
};

Handler handlerOf(std::string_view name) {
  for (const auto& c : kCommands)
    if (c.name == name) return c.handle;
  return nullptr;
}

}  // namespace

bool HasHandler(std::string_view name) { return handlerOf(name) != nullptr; }

Answer HandleMessages(WindowOps& w, const std::string& name, const nlohmann::json& payload) {
  logger::Debugf("event: {}", name);
  if (Handler h = handlerOf(name)) return h(w, payload);
  return ok();
}

}  // namespace velmo::control
