/*
 * Converts between Time values and their text forms. Both public formatters share one routine that
 * shifts the instant by its offset, splits the result into a calendar date and a time of day, and
 * appends fraction and zone. ParseTime goes the other way: small helpers advance a shared position
 * through the text, a failed step yields nullopt, and the offset is subtracted at the end to get
 * back to UTC seconds.
 */
#include "db/time.h"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace velmo::db {

namespace {

using namespace std::chrono;

constexpr int64_t kSecondsPerDay = 86400;

// Rounds the quotient down instead of toward zero, which times before 1970 need. For -1 / 86400
// plain division gives 0; the remainder is nonzero and the signs differ, so the result is -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::string format(const Time& t, char dateTimeSeparator, bool zForUtc) {
  const int64_t local = t.seconds + t.offset;
  const int64_t days = floorDiv(local, kSecondsPerDay);
  // Stays in 0..86399 because days was rounded down: local -1 gives day -1 and second 86399, shown
  // as 1969-12-31 23:59:59.
  const int64_t secs = local - days * kSecondsPerDay;
  const year_month_day ymd{sys_days{std::chrono::days{days}}};
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), dateTimeSeparator,
                                secs / 3600, secs / 60 % 60, secs % 60);
  if (t.nanos != 0) {
    // Padded to nine digits first so leading zeros survive: 50000000 becomes "050000000", then
    // "05". The nonzero check above guarantees that the trimming loop meets a digit to stop at.
    std::string frac = fmt::format("{:09d}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (zForUtc && t.offset == 0) {
    out += 'Z';
  } else {
    // Works on the magnitude because the sign is written separately: -12600 gives 210 minutes and
    // "-03:30".
    const int32_t minutes = (t.offset < 0 ? -t.offset : t.offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", t.offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

// Reads exactly n digits at text[pos].
std::optional<int> digits(std::string_view text, size_t& pos, size_t n) {
  // pos moves only when all n digits were read; a failure leaves it where it was.
  if (pos + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  pos += n;
  return v;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::tm tm{};
  localtime_r(&ts.tv_sec, &tm);
  // tm_gmtoff is the zone's offset at this very moment, daylight saving included.
  return Time{static_cast<int64_t>(ts.tv_sec), static_cast<int32_t>(ts.tv_nsec), static_cast<int32_t>(tm.tm_gmtoff)};
}

std::string FormatStored(const Time& t) { return format(t, ' ', false); }
std::string FormatRFC3339(const Time& t) { return format(t, 'T', true); }

std::optional<Time> ParseTime(std::string_view text) {
  size_t pos = 0;
  auto y = digits(text, pos, 4);
  if (!y || !expect(text, pos, '-')) return std::nullopt;
  auto mo = digits(text, pos, 2);
  if (!mo || !expect(text, pos, '-')) return std::nullopt;
  auto d = digits(text, pos, 2);
  if (!d || pos >= text.size() || (text[pos] != ' ' && text[pos] != 'T')) return std::nullopt;
  ++pos;
  auto h = digits(text, pos, 2);
  if (!h || !expect(text, pos, ':')) return std::nullopt;
  auto mi = digits(text, pos, 2);
  if (!mi || !expect(text, pos, ':')) return std::nullopt;
  auto s = digits(text, pos, 2);
  if (!s) return std::nullopt;

  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  // ok() refuses dates the calendar lacks, such as 2023-02-30. A seconds value of 60 is refused
  // too.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 59) return std::nullopt;

  Time t;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    int32_t nanos = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Nine digits at most also keep nanos within int32_t.
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos++] - '0');
    }
    if (n == 0) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" arrives as 25 with n = 2, and seven
    // multiplications make it 250000000.
    for (; n < 9; ++n) nanos *= 10;
    t.nanos = nanos;
  }
  int32_t offset = 0;
  if (pos < text.size()) {
    char sign = text[pos++];
    if (sign == 'Z') {
      offset = 0;
    } else if (sign == '+' || sign == '-') {
      auto oh = digits(text, pos, 2);
      if (!oh) return std::nullopt;
      // The result is ignored on purpose: expect advances only on a match, so "+02:00" and "+0200"
      // both parse.
      expect(text, pos, ':');
      auto om = digits(text, pos, 2);
      if (!om || *oh > 23 || *om > 59) return std::nullopt;
      offset = (*oh * 3600 + *om * 60) * (sign == '-' ? -1 : 1);
    } else {
      return std::nullopt;
    }
  }
  // Leftover text, even a trailing blank, makes the whole input invalid.
  if (pos != text.size()) return std::nullopt;
  const int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The text holds local time, so the offset is taken away: 06:07:08+02:00 is stored as 04:07:08
  // UTC.
  t.seconds = days * kSecondsPerDay + *h * 3600 + *mi * 60 + *s - offset;
  t.offset = offset;
  return t;
}

}  // namespace velmo::db
