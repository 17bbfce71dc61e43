// Which failures get another attempt, and how long to wait before it.
#include <array>
#include <limits>

#include "queue/queue.h"

namespace vk {
namespace {

constexpr std::array<std::string_view, 14> kTransientMarkers = {
    "timeout",          "timed out",        "connection refused", "connection reset",
    "network unreachable", "temporary failure", "too many requests", "rate limit",
    "503",              "429",              "couldn't connect",   "broken pipe",
    "try again",        "temporarily unavailable"};

// The markers are ASCII, so only the characters whose lower case is ASCII
// matter: the ASCII capitals and the Kelvin sign (U+212A, lower case 'k').
std::string lower_for_markers(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

bool is_transient_error(std::string_view error_text) {
  const std::string lower = lower_for_markers(error_text);
  for (auto marker : kTransientMarkers)
    if (lower.find(marker) != std::string::npos) return true;
  return false;
}

std::chrono::seconds retry_delay_secs(std::uint32_t attempt) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const std::uint64_t power = attempt >= 64 ? kMax : (std::uint64_t{1} << attempt);
  const std::uint64_t base = power > kMax / 5 ? kMax : power * 5;
  const std::uint64_t capped = base < 300 ? base : 300;
  const auto spread = static_cast<std::int64_t>(static_cast<double>(capped) * 0.2);
  std::int64_t jitter = 0;
  if (spread > 0) {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    const std::int64_t sub_second = nanos < 0 ? 0 : nanos % 1'000'000'000;
    jitter = sub_second % (2 * spread) - spread;
  }
  const std::int64_t delay = static_cast<std::int64_t>(capped) + jitter;
  return std::chrono::seconds(delay < 2 ? 1 : delay);
}

}  // namespace vk
