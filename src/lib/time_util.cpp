/*
 * Writes system clock times as RFC 3339 text in UTC, either with six fractional digits and "Z" or
 * with the shortest exact fraction and "+00:00". Both forms split the time into a calendar day and
 * a time of day, then print the two parts.
 */
#include "lib/time_util.h"

#include <fmt/format.h>

namespace vk {

std::string rfc3339_utc_micros(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not a cast: a time before 1970 must not round towards the epoch.
  const auto micros = floor<microseconds>(when);
  const auto day = floor<days>(micros);
  const year_month_day date{day};
  // Since the day is floored, this difference is never negative, and the clock fields stay in
  // range for times before 1970 as well.
  const hh_mm_ss clock{micros - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

std::string rfc3339_utc_now_micros() {
  return rfc3339_utc_micros(std::chrono::system_clock::now());
}

std::string rfc3339_utc_offset(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto nanos = floor<nanoseconds>(when);
  const auto day = floor<days>(nanos);
  const year_month_day date{day};
  const hh_mm_ss clock{nanos - day};
  const auto fraction = static_cast<long long>(clock.subseconds().count());
  std::string digits;
  // A whole second prints no fraction at all. Otherwise the largest divisor that leaves no
  // remainder sets the width: 120,000,000 ns gives ".120" and 1,500 ns gives ".000001500".
  if (fraction != 0) {
    if (fraction % 1'000'000 == 0)
      digits = fmt::format(".{:03}", fraction / 1'000'000);
    else if (fraction % 1'000 == 0)
      digits = fmt::format(".{:06}", fraction / 1'000);
    else
      digits = fmt::format(".{:09}", fraction);
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     digits);
}

}  // namespace vk
