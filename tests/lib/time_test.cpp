/*
 * Checks the conversions between instants and text in both directions, and the short form of a
 * duration. The parsers answer with an empty optional for text they refuse, so each table mixes
 * readable forms with near misses. One parser yields the system clock's own resolution and the
 * other microseconds, which decides how far from 1970 a date may lie. Digits finer than the result
 * can hold are dropped, not rounded.
 */
#include "lib/time.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vk {
namespace {

using namespace std::chrono;

TEST(Rfc3339UtcMicros, FormatsKnownInstants) {
  struct Case {
    long long micros_since_epoch;
    const char* text;
  };
  const Case cases[] = {
      {1772352902123456, "2026-03-01T08:15:02.123456Z"},
      {0, "1970-01-01T00:00:00.000000Z"},
      {951782400000001, "2000-02-29T00:00:00.000001Z"},  // leap day
      {-1, "1969-12-31T23:59:59.999999Z"},               // before the epoch rounds down
  };
  for (const Case& c : cases) {
    const system_clock::time_point when{microseconds(c.micros_since_epoch)};
    EXPECT_EQ(rfc3339_utc_micros(when), c.text) << c.micros_since_epoch;
  }
}

TEST(Rfc3339UtcMicros, DropsSubMicrosecondDigits) {
  // The last three digits are 999 nanoseconds, so rounding would give .123457. This line compiles
  // only where the system clock counts in nanoseconds or finer.
  const system_clock::time_point when{std::chrono::nanoseconds(1772352902123456999)};
  EXPECT_EQ(rfc3339_utc_micros(when), "2026-03-01T08:15:02.123456Z");
}

TEST(ParseRfc3339, ReadsTheFormsAndOffsets) {
  const sys_days day = 2025y / March / 1;
  const system_clock::time_point at = day + 9h + 15min + 2s;
  // The offset is subtracted to reach UTC: 10:45:02+01:30 is 09:15:02, and 09:14:02+23:59 on March
  // 2 falls back to 09:15:02 on March 1. Second 60 is read as the start of the next minute,
  // 09:16:00, which is 58 s after the common instant. The year 2999 is refused because 64 bits of
  // nanoseconds end in 2262.
  const std::pair<std::string, std::optional<system_clock::time_point>> cases[] = {
      {"2025-03-01T09:15:02+00:00", at},
      {"2025-03-01T09:15:02-00:00", at},
      {"2025-03-01t09:15:02Z", at},
      {"2025-03-01 09:15:02z", at},
      {"2025-03-01T10:45:02+01:30", at},
      {"2025-03-01T04:15:02-05:00", at},
      {"2025-03-02T09:14:02+23:59", at},
      {"2025-02-28T09:16:02-23:59", at},
      {"2025-03-02T00:15:02+15:00", at},  // the offset moves the date
      {"2025-03-01T09:15:02.5Z", at + 500ms},
      {"2025-03-01T09:15:02.123456789+00:00", at + 123456789ns},
      {"2025-03-01T09:15:02.1234567891Z", at + 123456789ns},  // past nine digits: dropped
      {"2025-03-01T09:15:60Z", at + 58s},                  // a leap second
      {"2025-03-01T09:15:02", std::nullopt},
      {"2025-03-01 09:15:02", std::nullopt},                // no offset
      {"2025-03-01T09:15:02.Z", std::nullopt},
      {"2025-03-01T09:15:02+0100", std::nullopt},
      {"2025-03-01T09:15:02+01", std::nullopt},
      {"2025-03-01T09:15:02+24:00", std::nullopt},
      {"2025-03-01T09:15:02+01:60", std::nullopt},
      {"2025-03-01T09:15:02Z+01:00", std::nullopt},
      {"2025-02-30T09:15:02Z", std::nullopt},
      {"2025-13-01T09:15:02Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T09:60:00Z", std::nullopt},
      {"2025-03-01T09:15:02Z ", std::nullopt},
      {" 2025-03-01T09:15:02Z", std::nullopt},
      {"2025-3-01T09:15:02Z", std::nullopt},
      {"2025-03-01", std::nullopt},
      {"2999-01-01T00:00:00Z", std::nullopt},  // past what the clock holds
      {"hace un rato", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_rfc3339(text), expected) << text;
}

TEST(ParseRfc3339, ReadsBackWhatTheWritersWrite) {
  const auto now = system_clock::now();
  // The offset form must carry every digit the clock has, as the comparison is with the unreduced
  // instant.
  EXPECT_EQ(parse_rfc3339(rfc3339_utc_offset(now)), time_point_cast<system_clock::duration>(now));
  // The writer keeps six decimals, so only the instant floored to microseconds can come back.
  EXPECT_EQ(parse_rfc3339(rfc3339_utc_micros(now)), floor<microseconds>(now));
}

TEST(ParseRfc3339Micros, ReadsSqliteTimesOnlyWhenAsked) {
  const sys_time<microseconds> at = sys_days(2025y / March / 1) + 9h + 15min + 2s;
  struct Case {
    const char* text;
    SqliteTime sqlite;
    std::optional<sys_time<microseconds>> expected;
  };
  // Sqlite's form has a space and no offset. It is taken as UTC only under AsUtc, which does not
  // loosen the rule for the "T" form and leaves a written offset in force: 10:15:02+01:00 is still
  // 09:15:02. The years 2999 and 1601 are readable here because microseconds in 64 bits reach far
  // beyond the nanosecond range of about 1677 to 2262.
  const Case cases[] = {
      {"2025-03-01 09:15:02", SqliteTime::AsUtc, at},
      {"2025-03-01 09:15:02.25", SqliteTime::AsUtc, at + 250ms},
      {"2025-03-01 09:15:02", SqliteTime::Refuse, std::nullopt},
      {"2025-03-01T09:15:02", SqliteTime::AsUtc, std::nullopt},  // RFC 3339 needs its offset
      {"2025-03-01T10:15:02+01:00", SqliteTime::AsUtc, at},
      {"2025-03-01T09:15:02.1234569Z", SqliteTime::Refuse, at + 123456us},  // dropped, not rounded
      {"2999-01-01 00:00:00", SqliteTime::AsUtc, sys_time<microseconds>(sys_days(2999y / January / 1))},
      {"1601-01-01T00:00:00Z", SqliteTime::Refuse, sys_time<microseconds>(sys_days(1601y / January / 1))},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339_micros(c.text, c.sqlite), c.expected) << c.text;
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

TEST(DurationText, LargestWholeUnitWithoutTrailingZeros) {
  using namespace std::chrono;
  // The unit is the largest that the duration fills at least once, up to seconds: 999,999 ns falls
  // short of 1 ms and stays in µs, while 412.5 s is not turned into minutes. Decimals are exact,
  // nine of them for 1 s and 1 ns. Zero fills no unit and takes the smallest.
  const std::vector<std::pair<nanoseconds, std::string>> cases = {
      {milliseconds(412'500), "412.5s"},
      {seconds(1), "1s"},
      {seconds(1) + nanoseconds(1), "1.000000001s"},
      {milliseconds(830), "830ms"},
      {microseconds(1'500), "1.5ms"},
      {nanoseconds(999'999), "999.999µs"},
      {nanoseconds(1'000), "1µs"},
      {nanoseconds(999), "999ns"},
      {nanoseconds(0), "0ns"},
  };
  for (const auto& [elapsed, expected] : cases) EXPECT_EQ(duration_text(elapsed), expected);
}

}  // namespace
}  // namespace vk
