/*
 * Checks that a system_clock time point becomes RFC 3339 text in UTC with six fraction digits, on
 * both sides of the epoch.
 */
#include "lib/time_util.h"

#include <gtest/gtest.h>

#include <chrono>

namespace vk {
namespace {

using std::chrono::microseconds;
using std::chrono::system_clock;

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
  // The last 999 ns would round up to .123457, so .123456 proves they are cut off. This needs a
  // clock that ticks in nanoseconds.
  const system_clock::time_point when{std::chrono::nanoseconds(1772352902123456999)};
  EXPECT_EQ(rfc3339_utc_micros(when), "2026-03-01T08:15:02.123456Z");
}

}  // namespace
}  // namespace vk
