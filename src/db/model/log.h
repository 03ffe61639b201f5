// The event log the window reports and shows, in table `logs`, and its JSON
// form:
//
//   {"ID":1,"CreatedAt":"2023-04-05T06:07:08.25+02:00",
//    "UpdatedAt":"2023-04-05T06:07:08.25+02:00","DeletedAt":null,
//    "name":"connect","desc":"..."}
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "db/db.h"

namespace velmo::db::model {

struct Log {
  uint64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // soft-deletion mark; empty for a live row
  std::string Name;
  std::string Desc;
};

const TableSpec& LogTable();

// Bounds of the store: a name or desc longer than kMaxLogText bytes is cut,
// the table keeps the newest kMaxLogRows events, and a list carries at most
// kMaxLogRows rows and stops once it holds kMaxListText bytes of text.
inline constexpr size_t kMaxLogText = 4096;
inline constexpr size_t kMaxLogRows = 10000;
inline constexpr size_t kMaxListText = 4 * 1024 * 1024;

struct LogPage {
  int64_t total = 0;
  std::vector<Log> list;  // newest first
};

// The operations on events; no state of its own.
struct defaultLog {
  // Adds an event; an entry without Desc is skipped (no error). ID and the
  // unset times are written back into entry, and the cut texts. The oldest
  // events past kMaxLogRows are removed.
  base::Status Create(Database& db, Log& entry) const;
  // Removes every event for good (not a soft deletion).
  base::Status DeleteAll(Database& db) const;
  // Every live event matching query (a condition text of fixed fragments with
  // "?" for each value) with args bound in order, newest first. page and
  // pageSize are accepted and not applied: the window shows the whole list.
  // A failed count or select leaves total 0 and the rows read so far.
  LogPage ListPage(Database& db, int page, int pageSize, const std::string& query,
                   const std::vector<Value>& args) const;
};

inline constexpr defaultLog LogModel{};

// JSON both ways. Decoding follows the window's habits: keys match exactly or
// else without regard to case, unknown keys and null values are skipped, a
// value of the wrong kind is an error (nlohmann::json::type_error).
void to_json(nlohmann::json& j, const Log& l);
void to_json(nlohmann::ordered_json& j, const Log& l);
void from_json(const nlohmann::json& j, Log& l);

// Decodes a Log from JSON text; the error says what did not fit.
base::Result<Log> DecodeLog(std::string_view text);

}  // namespace velmo::db::model
