// RFC 3339 time stamps: the UTC forms the program writes, and the one reader of the forms it is
// given; deadlines on the steady clock that never wrap.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vk {

// RFC 3339 in UTC with six fractional digits: "2026-03-01T08:15:02.123456Z".
std::string rfc3339_utc_micros(std::chrono::system_clock::time_point when);
std::string rfc3339_utc_now_micros();

// RFC 3339 in UTC with the offset written "+00:00" and the fraction of the
// second in 0, 3, 6 or 9 digits, the fewest that show it exactly:
// "2026-03-01T09:15:02.123456700+00:00", "2026-03-01T09:15:02+00:00".
std::string rfc3339_utc_offset(std::chrono::system_clock::time_point when);

// An elapsed time as a decimal number and a unit, the largest of "s", "ms",
// "µs" and "ns" that gives at least one whole unit, with at most nine
// fractional digits and no trailing zeros: "412.5s", "830ms", "0ns".
std::string duration_text(std::chrono::nanoseconds elapsed);

// Whether a date and time with a blank for the "T" and no offset (SQLite's
// "2025-03-01 09:15:02") is read, as UTC.
enum class SqliteTime { Refuse, AsUtc };

// An RFC 3339 date and time, "2025-03-01T09:15:02.5+01:00", also with "t"
// or a blank for the "T" and "z" for the "Z", to the nanosecond. None for any
// other text and for a time the clock cannot hold (outside the years 1678 to 2261).
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// The same read to the microsecond (digits past the sixth are dropped), for
// any four-digit year.
std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339_micros(
    std::string_view text, SqliteTime sqlite = SqliteTime::Refuse);

// `seconds` before `now`, whole seconds, in UTC through gmtime_r and
// strftime's `format` ("%Y-%m-%d"); none when the subtraction overflows or
// the calendar cannot represent the result.
std::optional<std::string> utc_text_before(std::chrono::system_clock::time_point now,
                                           std::uint64_t seconds, const char* format);

// `from + wait`, or the steady clock's last instant where that would pass
// it: a wait longer than the clock counts (in nanoseconds, some 292 years)
// lasts for good instead of wrapping into the past.
std::chrono::steady_clock::time_point saturating_deadline(
    std::chrono::steady_clock::time_point from, std::chrono::milliseconds wait);

}  // namespace vk
