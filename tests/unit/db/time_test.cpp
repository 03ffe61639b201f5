// Time texts of the store and the JSON form of a Log, against hand-written
// fixtures.
#include <gtest/gtest.h>

#include "db/model/log.h"
#include "db/time.h"

namespace velmo::db {
namespace {

// 2023-04-05 06:07:08 at +02:00 is 04:07:08Z.
constexpr int64_t kApril5 = 1680667628;

TEST(TimeTest, StoredAndRfc3339Texts) {
  struct Case {
    // The fields are seconds since the Unix epoch, nanoseconds, and the zone offset in seconds. In
    // the sixth case 04:07:08Z plus 20 hours is 00:07:08Z on April 6, and the +8 hour offset makes
    // it 08:07:08.
    Time t;
    const char* stored;
    // Differs from the stored text by the T separator and by Z in place of +00:00.
    const char* rfc3339;
  } cases[] = {
      {{kApril5, 250000000, 7200}, "2023-04-05 06:07:08.25+02:00", "2023-04-05T06:07:08.25+02:00"},
      {{kApril5, 0, 7200}, "2023-04-05 06:07:08+02:00", "2023-04-05T06:07:08+02:00"},
      {{kApril5, 1, 7200}, "2023-04-05 06:07:08.000000001+02:00", "2023-04-05T06:07:08.000000001+02:00"},
      {{kApril5, 123456789, 0}, "2023-04-05 04:07:08.123456789+00:00", "2023-04-05T04:07:08.123456789Z"},
      {{kApril5, 0, -(5 * 3600 + 30 * 60)}, "2023-04-04 22:37:08-05:30", "2023-04-04T22:37:08-05:30"},
      {{kApril5 + 20 * 3600, 0, 8 * 3600}, "2023-04-06 08:07:08+08:00", "2023-04-06T08:07:08+08:00"},
      {Time{}, "0001-01-01 00:00:00+00:00", "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatStored(c.t), c.stored);
    EXPECT_EQ(FormatRFC3339(c.t), c.rfc3339);
    for (const char* text : {c.stored, c.rfc3339}) {
      auto back = ParseTime(text);
      ASSERT_TRUE(back) << text;
      EXPECT_EQ(*back, c.t) << text;
      // Checked by itself, so a lost offset shows up even if == compares only the instant.
      EXPECT_EQ(back->offset, c.t.offset) << text;
    }
  }
  // The zero value is the start of year 1, not the Unix epoch.
  EXPECT_TRUE(Time{}.IsZero());
  EXPECT_FALSE(Time::Now().IsZero());
}

TEST(TimeTest, ParseTimeReadsOtherWritersAndRefusesJunk) {
  EXPECT_EQ(ParseTime("2023-04-05 04:07:08"), (Time{kApril5, 0, 0}));  // no zone: UTC
  EXPECT_EQ(ParseTime("2023-04-05T06:07:08+0200"), (Time{kApril5, 0, 7200}));
  // Near misses of the accepted form: February 30, hour 24, a dot without digits, ten fraction
  // digits, a one-digit offset, and a space before the offset.
  for (const char* bad : {"", "2023-04-05", "2023-13-05 00:00:00", "2023-02-30 00:00:00", "2023-04-05 24:00:00",
                          "2023-04-05 06:07:08.", "2023-04-05 06:07:08.1234567891", "2023-04-05 06:07:08+2",
                          "2023-04-05 06:07:08 +02:00", "x2023-04-05 06:07:08"}) {
    EXPECT_FALSE(ParseTime(bad)) << bad;
  }
}

TEST(LogJsonTest, EncodesAndDecodesTheWindowsForm) {
  const char* fixture = R"({"ID":7,"CreatedAt":"2023-04-05T06:07:08.25+02:00","UpdatedAt":"2023-04-05T04:07:08Z",)"
                        R"("DeletedAt":null,"name":"connect","desc":"连接成功"})";
  auto decoded = model::DecodeLog(fixture);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->ID, 7u);
  EXPECT_EQ(decoded->CreatedAt, (Time{kApril5, 250000000, 7200}));
  EXPECT_EQ(decoded->UpdatedAt, (Time{kApril5, 0, 0}));
  EXPECT_FALSE(decoded->DeletedAt);
  EXPECT_EQ(decoded->Name, "connect");
  EXPECT_EQ(decoded->Desc, "连接成功");
  // Compares bytes, so key order matters: ordered_json keeps insertion order, while plain json
  // would sort the keys.
  EXPECT_EQ(nlohmann::ordered_json(*decoded).dump(), fixture);

  // What "logadd" sends: name and desc only, keys in any case.
  auto sparse = model::DecodeLog(R"({"Name":"n","desc":"d","extra":1,"ID":null})");
  ASSERT_TRUE(sparse);
  // An explicit null reads as 0, and the unknown key "extra" does not fail the decode.
  EXPECT_EQ(sparse->ID, 0u);
  EXPECT_TRUE(sparse->CreatedAt.IsZero());
  EXPECT_EQ(sparse->Name, "n");
  // An unset CreatedAt is written as the zero time, not as null like DeletedAt.
  EXPECT_EQ(nlohmann::json(*sparse)["CreatedAt"], "0001-01-01T00:00:00Z");

  // Wrong types, a negative and a fractional ID, an unreadable time, a non-object and truncated
  // text must all fail the whole decode.
  for (const char* bad :
       {R"({"desc":5})", R"({"ID":-1})", R"({"ID":1.5})", R"({"CreatedAt":"yesterday"})", R"([1,2])", R"({"desc":)"}) {
    EXPECT_FALSE(model::DecodeLog(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmo::db
