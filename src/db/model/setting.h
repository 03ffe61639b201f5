// Named settings (key and value texts) in table `settings`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "db/db.h"

namespace velmo::db::model {

struct Setting {
  uint64_t ID = 0;
  Time CreatedAt;
  Time UpdatedAt;
  std::optional<Time> DeletedAt;  // soft-deletion mark; empty for a live row
  std::string Key;
  std::string Value;
};

// `key` is not unique: the first live row of a key (lowest id) is the setting.
const TableSpec& SettingTable();

// "record not found": Info of a key with no live row.
inline constexpr std::string_view kRecordNotFound = "record not found";

// The operations on settings; no state of its own.
struct defaultSetting {
  // Makes sure the setting exists: creates it with value when missing, never
  // changes an existing row. Select and insert are separate steps.
  base::Status FirstOrCreate(Database& db, const std::string& key, const std::string& value, Setting& out) const;
  // Reads the setting; "record not found" when it is missing (out is then empty).
  base::Status Info(Database& db, const std::string& key, Setting& out) const;
  // Sets updated_at, key and value of every live row of the key; empty texts
  // are not written. No row matching is not an error, and nothing is created.
  base::Status Update(Database& db, const std::string& key, const std::string& value) const;
};

inline constexpr defaultSetting SettingModel{};

// The settings every start makes sure of, in this order (an existing value
// is left alone).
struct DefaultSetting {
  const char* key;
  const char* value;
};
inline constexpr DefaultSetting kDefaultSettings[] = {
    {"lang", "zh-CN"}, {"state", "0"}, {"closeType", "close"}, {"encryption", "1"}, {"token", ""},
};

// A setting's value as the log shows it: the one under "token" is a
// credential, masked.
std::string ShownSettingValue(const std::string& key, const std::string& value);

// FirstOrCreate of every default in order; failures are logged by FirstOrCreate.
void CreateDefaultSettings(Database& db);

}  // namespace velmo::db::model
