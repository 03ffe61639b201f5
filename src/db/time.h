// Times as the store keeps them: an instant with the zone offset it was
// taken in, written as text in two forms.
//
//   stored  2023-04-05 06:07:08.25+02:00       (database columns)
//   JSON    2023-04-05T06:07:08.25+02:00, Z for a zero offset
//
// Both carry up to nine fraction digits, trailing zeros dropped and no point
// when the fraction is zero.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmo::db {

struct Time {
  // 0001-01-01T00:00:00Z, the "not set" time of a record.
  static constexpr int64_t kZeroSeconds = -62135596800;

  int64_t seconds = kZeroSeconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos = 0;               // 0..999'999'999
  int32_t offset = 0;              // seconds east of UTC; the time is shown in this zone

  bool IsZero() const { return seconds == kZeroSeconds && nanos == 0; }
  // Same instant, whatever the zone it is shown in.
  bool operator==(const Time& o) const { return seconds == o.seconds && nanos == o.nanos; }

  // Now, in the local time zone.
  static Time Now();
};

std::string FormatStored(const Time& t);
std::string FormatRFC3339(const Time& t);

// Reads either form: date, blank or "T", time of day, optional fraction (up
// to nine digits), optional zone ("Z", ±hh:mm or ±hhmm; none means UTC).
std::optional<Time> ParseTime(std::string_view text);

}  // namespace velmo::db
