/*
 * Looks up, creates and changes rows of `settings` with bound parameters on the caller's Database.
 * Both lookups go through one select, so they agree on which row stands for a key. They fill out
 * only as the last step; on failure it is reset to an empty Setting and the error is logged as
 * well as returned.
 */
#include "db/model/setting.h"

#include "logger/logger.h"

namespace velmo::db::model {

namespace {

constexpr const char* kSelectByKey =
    "SELECT `id`,`created_at`,`updated_at`,`deleted_at`,`key`,`value` FROM `settings` "
    "WHERE `key`=? AND `settings`.`deleted_at` IS NULL ORDER BY `settings`.`id` LIMIT 1";

// Reads columns by position, so the indexes here and the column list of kSelectByKey must change
// together.
Setting scan(const Row& r) {
  return Setting{static_cast<uint64_t>(r.Int(0)), r.TimeAt(1), r.TimeAt(2), r.NullableTime(3), r.Text(4), r.Text(5)};
}

// The first live row of key; found tells whether there was one.
base::Status first(Database& db, const std::string& key, Setting& row, bool& found) {
  found = false;
  return db.Exec(kSelectByKey, {key}, [&](const Row& r) {
    row = scan(r);
    found = true;
  });
}

}  // namespace

const TableSpec& SettingTable() {
  static const TableSpec t{"settings",
                           {{"id", "integer PRIMARY KEY AUTOINCREMENT"},
                            {"created_at", "datetime"},
                            {"updated_at", "datetime"},
                            {"deleted_at", "datetime"},
                            {"key", "text"},
                            {"value", "text"}},
                           {{"idx_settings_deleted_at", "deleted_at"}}};
  return t;
}

base::Status defaultSetting::FirstOrCreate(Database& db, const std::string& key, const std::string& value,
                                           Setting& out) const {
  Setting row;
  bool found = false;
  base::Status st = first(db, key, row, found);
  // Insert only after a select that worked and found nothing; a failed select goes straight to the
  // error branch, so it can't add a second row for the key.
  if (st && !found) {
    row = Setting{.CreatedAt = Time::Now(), .Key = key, .Value = value};
    // One clock reading serves both columns, so a new row has equal times.
    row.UpdatedAt = row.CreatedAt;
    st = db.Exec(
        "INSERT INTO `settings` (`created_at`,`updated_at`,`deleted_at`,`key`,`value`) VALUES (?,?,NULL,?,?) "
        "RETURNING `id`",
        {row.CreatedAt, row.UpdatedAt, row.Key, row.Value},
        [&](const Row& r) { row.ID = static_cast<uint64_t>(r.Int(0)); });
  }
  if (!st) {
    logger::Error("setting find error", {{"err", st.error().text()}});
    out = Setting{};
    return st;
  }
  out = row;
  return {};
}

base::Status defaultSetting::Info(Database& db, const std::string& key, Setting& out) const {
  Setting row;
  bool found = false;
  base::Status st = first(db, key, row, found);
  // A missing row becomes an error here to share the branch below. st is tested first because
  // found is also false after a failed query, whose own error must be kept.
  if (st && !found) st = base::Fail(std::string(kRecordNotFound));
  if (!st) {
    logger::Error("setting info error", {{"err", st.error().text()}});
    out = Setting{};
    return st;
  }
  out = row;
  return {};
}

base::Status defaultSetting::Update(Database& db, const std::string& key, const std::string& value) const {
  // Only non-empty texts are written; updated_at always moves.
  std::string sql = "UPDATE `settings` SET `updated_at`=?";
  // Values are added in the order their "?" joins the text. For key "lang" and value "en" they are
  // now, "lang", "en", "lang", the last for the WHERE; with an empty value they are now, "lang",
  // "lang".
  std::vector<Value> args{Time::Now()};
  if (!key.empty()) {
    sql += ",`key`=?";
    args.emplace_back(key);
  }
  if (!value.empty()) {
    sql += ",`value`=?";
    args.emplace_back(value);
  }
  sql += " WHERE `key`=? AND `settings`.`deleted_at` IS NULL";
  args.emplace_back(key);
  base::Status st = db.Exec(sql, args);
  if (!st) logger::Error("address update error", {{"err", st.error().text()}});
  return st;
}

std::string ShownSettingValue(const std::string& key, const std::string& value) {
  // The mask has a fixed length, so it doesn't show how long the value is; an empty one stays
  // empty, which tells that no token is set.
  return key == "token" && !value.empty() ? "******" : value;
}

void CreateDefaultSettings(Database& db) {
  for (const auto& d : kDefaultSettings) {
    Setting unused;
    (void)SettingModel.FirstOrCreate(db, d.key, d.value, unused);
  }
}

}  // namespace velmo::db::model
