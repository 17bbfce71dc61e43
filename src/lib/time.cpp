/*
 * Converts between clock times and text: system clock times become RFC 3339 text in UTC, and such
 * text becomes times again. Both parsers go through read_time, which walks a position along the
 * text with read_digits and expect and returns whole UTC seconds apart from the fraction, so that
 * each parser can fit them to its own clock type. The rest writes past dates and elapsed times and
 * computes deadlines, with values that would overflow refused or clamped. No state is kept between
 * calls.
 */
#include "lib/time.h"

#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace vk {
namespace {

// Reads `count` ASCII digits at `pos`; false when one is missing.
bool read_digits(std::string_view text, std::size_t& pos, std::size_t count, int& out) {
  // The length is checked before any character is read, and `pos` moves only once all `count`
  // digits have passed, so a failed read leaves it where it was; `out` may then hold a partial
  // number.
  if (pos + count > text.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

bool expect(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

// A time as written: its whole seconds in UTC and the fraction of the second.
struct ReadTime {
  std::chrono::sys_seconds seconds;
  std::chrono::nanoseconds fraction;
};

std::optional<ReadTime> read_time(std::string_view text, SqliteTime sqlite) {
  using namespace std::chrono;
  std::size_t pos = 0;
  int y, mo, d, h, mi, s;
  if (!read_digits(text, pos, 4, y) || !expect(text, pos, '-') || !read_digits(text, pos, 2, mo) ||
      !expect(text, pos, '-') || !read_digits(text, pos, 2, d))
    return std::nullopt;
  if (pos >= text.size() || (text[pos] != 'T' && text[pos] != 't' && text[pos] != ' '))
    return std::nullopt;
  const bool blank_separator = text[pos] == ' ';
  ++pos;
  if (!read_digits(text, pos, 2, h) || !expect(text, pos, ':') || !read_digits(text, pos, 2, mi) ||
      !expect(text, pos, ':') || !read_digits(text, pos, 2, s))
    return std::nullopt;
  nanoseconds fraction{0};
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t digits = 0;
    long long value = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits past the ninth are consumed but not stored, which keeps `value` below one second in
      // nanoseconds however long the fraction is.
      if (digits < 9) value = value * 10 + (text[pos] - '0');
      ++digits;
      ++pos;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" gives value 5 after one digit, and eight
    // more factors of ten make 500,000,000.
    for (std::size_t i = digits; i < 9; ++i) value *= 10;
    fraction = nanoseconds(value);
  }
  minutes offset{0};
  if (pos == text.size()) {
    // A missing offset passes only with both the blank separator and AsUtc; after a "T" it is
    // refused even then.
    if (!blank_separator || sqlite != SqliteTime::AsUtc) return std::nullopt;
  } else if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    const int sign = text[pos] == '-' ? -1 : 1;
    ++pos;
    int oh, om;
    if (!read_digits(text, pos, 2, oh) || !expect(text, pos, ':') ||
        !read_digits(text, pos, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    offset = minutes(sign * (oh * 60 + om));
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  const year_month_day date{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // date.ok() rejects days such as February 30. Second 60, a leap second, passes in any minute,
  // and the sum below carries it over: 23:59:60 becomes 00:00:00 of the next day.
  if (!date.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
  // The offset is how far the written time runs ahead of UTC, so it is subtracted: 09:15:02+01:00
  // becomes 08:15:02.
  return ReadTime{sys_days(date) + hours(h) + minutes(mi) + seconds(s) - offset, fraction};
}

}  // namespace

std::string rfc3339_utc_micros(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  // floor, not a cast: a time before 1970 must not round towards the epoch.
  const auto micros = floor<microseconds>(when);
  // Flooring the day too keeps the rest between zero and 24 hours before 1970: one microsecond
  // before the epoch gives 1969-12-31 and 23:59:59.999999.
  const auto day = floor<days>(micros);
  const year_month_day date{day};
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
  if (fraction != 0) {
    // The coarsest step is tried first: 500,000,000 ns divides by a million and gives ".500",
    // while 123,456,700 divides by neither and takes nine digits.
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

std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  const auto read = read_time(text, SqliteTime::Refuse);
  if (!read) return std::nullopt;
  // The clock counts nanoseconds in 64 bits: about 292 years either side of 1970.
  using Limits = std::numeric_limits<system_clock::duration::rep>;
  constexpr auto kPerSecond = duration_cast<system_clock::duration>(seconds(1)).count();
  const auto whole = read->seconds.time_since_epoch().count();
  // Checked in whole seconds, before the conversion below could overflow. The boundary seconds are
  // refused too, which leaves room for adding a fraction of just under one second.
  if (whole >= Limits::max() / kPerSecond || whole <= Limits::min() / kPerSecond) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(read->seconds.time_since_epoch()) +
                                  duration_cast<system_clock::duration>(read->fraction));
}

std::optional<std::chrono::sys_time<std::chrono::microseconds>> parse_rfc3339_micros(
    std::string_view text, SqliteTime sqlite) {
  using namespace std::chrono;
  const auto read = read_time(text, sqlite);
  if (!read) return std::nullopt;
  return sys_time<microseconds>(read->seconds) + floor<microseconds>(read->fraction);
}

std::optional<std::string> utc_text_before(std::chrono::system_clock::time_point now,
                                           std::uint64_t seconds, const char* format) {
  const std::int64_t now_secs =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A larger count would turn negative in the signed cast below and move the time forwards.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  std::int64_t cut = 0;
  if (__builtin_sub_overflow(now_secs, static_cast<std::int64_t>(seconds), &cut))
    return std::nullopt;
  const std::time_t when = static_cast<std::time_t>(cut);
  std::tm parts{};
  if (gmtime_r(&when, &parts) == nullptr) return std::nullopt;
  char text[64];
  const std::size_t length = std::strftime(text, sizeof text, format, &parts);
  // strftime returns 0 when the text and its terminator do not fit the buffer, and also for an
  // empty result; both give none.
  if (length == 0) return std::nullopt;
  return std::string(text, length);
}

}  // namespace vk

namespace vk {

std::string duration_text(std::chrono::nanoseconds elapsed) {
  // A negative elapsed time counts as zero and so prints "0ns".
  const std::uint64_t ns = elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  struct Unit {
    std::uint64_t size;  // nanoseconds in one
    int digits;          // fractional digits that reach down to the nanosecond
    const char* name;
  };
  static constexpr Unit kUnits[] = {
      {1'000'000'000, 9, "s"}, {1'000'000, 6, "ms"}, {1'000, 3, "µs"}};
  for (const auto& unit : kUnits) {
    if (ns < unit.size) continue;
    std::string text = std::to_string(ns / unit.size);
    // The padding keeps leading zeros: 1,050,000 ns leaves 50,000 after 1 ms, written "050000" and
    // trimmed to "1.05ms"; unpadded it would read "1.5ms".
    std::string fraction = fmt::format("{:0{}}", ns % unit.size, unit.digits);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) text += "." + fraction;
    return text + unit.name;
  }
  return std::to_string(ns) + "ns";
}

std::chrono::steady_clock::time_point saturating_deadline(
    std::chrono::steady_clock::time_point from, std::chrono::milliseconds wait) {
  using Clock = std::chrono::steady_clock;
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::time_point::max() - from);
  // Compared in milliseconds, because converting a huge `wait` to the clock's finer unit could
  // itself overflow; the addition below runs only when the sum fits.
  if (wait >= room) return Clock::time_point::max();
  return from + wait;
}

}  // namespace vk
