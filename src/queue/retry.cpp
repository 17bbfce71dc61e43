// Which failures get another attempt, and how long to wait before it.
#include <algorithm>
#include <array>
#include <limits>

#include "queue/queue.h"
#include "rclone/errors.h"
#include "rclone/text.h"

namespace vk {
namespace {

constexpr std::array<std::string_view, 15> kTransientMarkers = {
    "timeout", "timed out", "connection refused", "connection reset", "network unreachable",
    "temporary failure", "too many requests", "rate limit", "503", "429", "couldn't connect",
    "broken pipe", "try again", "temporarily unavailable",
    // A file still being written when its turn came: the next attempt finds it whole.
    "source file is being updated"};

}  // namespace

bool is_transient_error(std::string_view error_text, std::span<const std::string> names,
                        std::span<const std::string> objects) {
  // The same blanked text the advice reads: advice that promises another
  // attempt always gets one, and no file name makes a failure transient.
  const std::string blanked = blank_rclone_names(error_text, names, objects);
  if (advice_promises_retry(advice_family(blanked))) return true;
  const std::string lower = rclone_text::lower_for_matching(blanked);
  // "503" and "429" count as statuses, not inside a port or a byte count.
  return std::ranges::any_of(kTransientMarkers, [&](std::string_view marker) {
    return rclone_text::contains_any(lower, {marker});
  });
}

bool says_corrupted_in_transfer(std::string_view error_text, std::span<const std::string> names,
                                std::span<const std::string> objects) {
  const std::string lower =
      rclone_text::lower_for_matching(blank_rclone_names(error_text, names, objects));
  return rclone_text::contains(lower, "corrupted on transfer") ||
         rclone_text::contains(lower, "hash differ");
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
