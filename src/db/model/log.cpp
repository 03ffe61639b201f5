#include "db/model/log.h"

#include <strings.h>

#include "logger/logger.h"

namespace velmo::db::model {

namespace {

// The order is fixed by scan, which reads positions 0 to 5. `desc` needs its backquotes because it
// is an SQL keyword.
constexpr const char* kColumns = "`id`,`created_at`,`updated_at`,`deleted_at`,`name`,`desc`";

// Cut at a character boundary: a UTF-8 sequence is never split.
void cutText(std::string& s, size_t limit) {
  if (s.size() <= limit) return;
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  s.resize(end);
}

Log scan(const Row& r) {
  return Log{static_cast<uint64_t>(r.Int(0)), r.TimeAt(1), r.TimeAt(2), r.NullableTime(3), r.Text(4), r.Text(5)};
}

// "WHERE (query) AND live", or only the live condition for an empty query.
std::string liveWhere(const std::string& query) {
  if (query.empty()) return " WHERE `logs`.`deleted_at` IS NULL";
  // The parentheses keep an OR inside the query. Without them "name=? OR name=?" would let deleted
  // rows of the first name through, since AND binds tighter.
  return " WHERE (" + query + ") AND `logs`.`deleted_at` IS NULL";
}

// One body serves both JSON types: ordered_json keeps this order of assignment, while plain json
// sorts its keys.
template <class Json>
void toJson(Json& j, const Log& l) {
  j = Json::object();
  j["ID"] = l.ID;
  j["CreatedAt"] = FormatRFC3339(l.CreatedAt);
  j["UpdatedAt"] = FormatRFC3339(l.UpdatedAt);
  j["DeletedAt"] = l.DeletedAt ? Json(FormatRFC3339(*l.DeletedAt)) : Json(nullptr);
  j["name"] = l.Name;
  j["desc"] = l.Desc;
}

// The member for key: exact match first, else the first that differs only in case.
const nlohmann::json* member(const nlohmann::json& j, const char* key) {
  // Without an exact match, the sorted key order decides: for "name", an object with "NAME" and
  // "Name" gives "NAME". The argument must be an object, which from_json checks first.
  if (auto it = j.find(key); it != j.end()) return &*it;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (strcasecmp(it.key().c_str(), key) == 0) return &*it;
  }
  return nullptr;
}

// 302 is the library's own number for a type mismatch. A number under "name" reads "cannot decode
// number into Log.name (string)".
[[noreturn]] void wrongKind(const nlohmann::json& v, const char* key, const char* want) {
  throw nlohmann::json::type_error::create(
      302, std::string("cannot decode ") + v.type_name() + " into Log." + key + " (" + want + ")", &v);
}

Time timeFrom(const nlohmann::json& v, const char* key) {
  if (!v.is_string()) wrongKind(v, key, "RFC 3339 time");
  auto t = ParseTime(v.get_ref<const std::string&>());
  if (!t) wrongKind(v, key, "RFC 3339 time");
  return *t;
}

}  // namespace

// Built once on first use; callers share the same object.
const TableSpec& LogTable() {
  static const TableSpec t{"logs",
                           {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
                            {"created_at", "datetime"},
                            {"updated_at", "datetime"},
                            {"deleted_at", "datetime"},
                            {"name", "text"},
                            {"desc", "text"}},
                           {{"idx_logs_deleted_at", "deleted_at"}}};
  return t;
}

base::Status defaultLog::Create(Database& db, Log& entry) const {
  if (entry.Desc.empty()) return {};
  // The page decides what it sends: one event may not grow the store without end.
  cutText(entry.Name, kMaxLogText);
  cutText(entry.Desc, kMaxLogText);
  const Time now = Time::Now();
  if (entry.CreatedAt.IsZero()) entry.CreatedAt = now;
  if (entry.UpdatedAt.IsZero()) entry.UpdatedAt = now;
  std::vector<Value> args{entry.CreatedAt, entry.UpdatedAt};
  args.push_back(entry.DeletedAt ? Value(*entry.DeletedAt) : Value(nullptr));
  args.emplace_back(entry.Name);
  args.emplace_back(entry.Desc);
  std::string sql = "INSERT INTO `logs` (`created_at`,`updated_at`,`deleted_at`,`name`,`desc`) VALUES (?,?,?,?,?)";
  if (entry.ID != 0) {
    // An entry that names its id keeps it.
    sql = "INSERT INTO `logs` (`created_at`,`updated_at`,`deleted_at`,`name`,`desc`,`id`) VALUES (?,?,?,?,?,?)";
    args.emplace_back(static_cast<int64_t>(entry.ID));
  }
  sql += " RETURNING `id`";
  base::Status st = db.Exec(sql, args, [&](const Row& r) { entry.ID = static_cast<uint64_t>(r.Int(0)); });
  if (!st) {
    logger::Error("create log error", {{"err", st.error().text()}});
    return st;
  }
  // The oldest events go once the table holds more than kMaxLogRows.
  if (auto trim =
          db.Exec("DELETE FROM `logs` WHERE `id` <= (SELECT `id` FROM `logs` ORDER BY `id` DESC LIMIT 1 OFFSET ?)",
                  {static_cast<int64_t>(kMaxLogRows)});
      !trim)
    logger::Error("trim log error", {{"err", trim.error().text()}});
  return st;
}

base::Status defaultLog::DeleteAll(Database& db) const {
  // AUTOINCREMENT keeps its counter when rows go: after events 1 to 3 are deleted, the next one
  // gets id 4.
  base::Status st = db.Exec("DELETE FROM `logs` WHERE 1=1");
  if (!st) logger::Error("delete log error", {{"err", st.error().text()}});
  return st;
}

LogPage defaultLog::ListPage(Database& db, int /*page*/, int /*pageSize*/, const std::string& query,
                             const std::vector<Value>& args) const {
  LogPage out;
  const std::string where = liveWhere(query);
  int64_t total = 0;
  if (auto st = db.Exec("SELECT count(*) FROM `logs`" + where, args, [&](const Row& r) { total = r.Int(0); }); st) {
    out.total = total;
  } else {
    logger::Error("count log error", {{"err", st.error().text()}});
  }
  // The answer is bounded whatever the table holds: at most kMaxLogRows
  // rows and, newest first, kMaxListText bytes of text.
  std::vector<Value> limited = args;
  limited.emplace_back(static_cast<int64_t>(kMaxLogRows));
  size_t text = 0;
  auto st = db.Exec(std::string("SELECT ") + kColumns + " FROM `logs`" + where + " ORDER BY id desc LIMIT ?", limited,
                    [&](const Row& r) {
                      if (text >= kMaxListText) return;
                      out.list.push_back(scan(r));
                      text += out.list.back().Name.size() + out.list.back().Desc.size();
                    });
  if (!st) logger::Error("list log error", {{"err", st.error().text()}});
  return out;
}

void to_json(nlohmann::json& j, const Log& l) { toJson(j, l); }
void to_json(nlohmann::ordered_json& j, const Log& l) { toJson(j, l); }

void from_json(const nlohmann::json& j, Log& l) {
  // A null document leaves l as it was, just as a missing or null member leaves its field.
  if (j.is_null()) return;
  if (!j.is_object()) wrongKind(j, "", "object");
  if (const auto* v = member(j, "ID"); v != nullptr && !v->is_null()) {
    // Parsed from text, 1 is unsigned and accepted; -1 and 1.0 are refused.
    if (!v->is_number_unsigned()) wrongKind(*v, "ID", "unsigned integer");
    l.ID = v->get<uint64_t>();
  }
  if (const auto* v = member(j, "CreatedAt"); v != nullptr && !v->is_null()) l.CreatedAt = timeFrom(*v, "CreatedAt");
  if (const auto* v = member(j, "UpdatedAt"); v != nullptr && !v->is_null()) l.UpdatedAt = timeFrom(*v, "UpdatedAt");
  if (const auto* v = member(j, "DeletedAt"); v != nullptr && !v->is_null()) l.DeletedAt = timeFrom(*v, "DeletedAt");
  if (const auto* v = member(j, "name"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) wrongKind(*v, "name", "string");
    l.Name = v->get<std::string>();
  }
  if (const auto* v = member(j, "desc"); v != nullptr && !v->is_null()) {
    if (!v->is_string()) wrongKind(*v, "desc", "string");
    l.Desc = v->get<std::string>();
  }
}

base::Result<Log> DecodeLog(std::string_view text) {
  try {
    Log l;
    // The text "null" therefore decodes to an empty Log. Malformed JSON and wrong kinds both
    // arrive in the handler below, since their exceptions share one base class.
    from_json(nlohmann::json::parse(text), l);
    return l;
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
}

}  // namespace velmo::db::model
