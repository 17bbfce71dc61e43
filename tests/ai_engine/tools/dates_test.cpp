#include <gtest/gtest.h>

#include <chrono>

#include "ai_engine/tools/tools.h"

namespace vk {
namespace {

using namespace std::chrono;

TEST(ParseDateRange, DateWordsAreUtcDatesAndAnythingElseComesBackLowerCased) {
  // Half past midnight UTC on a leap day's next day.
  const auto now = sys_days{2024y / 3 / 1} + 30min;
  const std::pair<const char*, const char*> cases[] = {
      {"hoy", "2024-03-01"},          {"TODAY", "2024-03-01"},
      {"Ayer", "2024-02-29"},         {"yesterday", "2024-02-29"},
      {"last_week", "2024-02-23"},    {"SEMANA_PASADA", "2024-02-23"},
      {"mes_pasado", "2024-01-31"},   {"last_month", "2024-01-31"},
      {" hoy", " hoy"},               {"2024-5-1", "2024-5-1"},
      {"", ""},                       {"Mañana", "mañana"},
      {"2024-05-01 10:00:00", "2024-05-01 10:00:00"},
      // Full case mapping: a dotted capital I becomes two code points, a
      // final sigma its final form.
      {"İ", "i\u0307"},               {"ΟΔΟΣ", "οδος"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_date_range(text, now), expected) << text;
}

}  // namespace
}  // namespace vk
