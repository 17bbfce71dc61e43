#include "rclone/progress.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "lib/text.h"
#include "rclone/text.h"

namespace vk {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// What the statistics show after `label` on this line, up to " / ": "1.234
// MiB", "401"; empty when the label is not there. The last place counts: an
// update runs into the last line of the one before, which may name a file.
std::string_view count_after(std::string_view line, std::string_view label) {
  const std::size_t at = line.rfind(label);
  if (at == std::string_view::npos) return {};
  std::string_view rest = line.substr(at + label.size());
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  const std::size_t slash = rest.find(" / ");
  if (slash == std::string_view::npos || slash == 0 || !is_digit(rest.front())) return {};
  return rest.substr(0, slash);
}

bool changed(std::string& seen, std::string_view now) {
  if (now.empty() || now == seen) return false;
  seen = now;
  return true;
}

}  // namespace

bool RcloneProgress::advanced_by(std::string_view line) {
  if (rclone_text::after_log_date(line)) return false;
  bool advanced = changed(checks_, count_after(line, "Checks:"));
  const std::string_view transferred = count_after(line, "Transferred:");
  // "1.234 MiB" (bytes, with their unit) or "3" (files).
  const bool bytes = transferred.find(' ') != std::string_view::npos;
  advanced = changed(bytes ? bytes_ : transfers_, transferred) || advanced;
  return advanced;
}

std::uint64_t RcloneProgress::byte_step() const {
  constexpr std::array<std::string_view, 6> kUnits = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  const std::string_view unit = trim(std::string_view(bytes_).substr(bytes_.find(' ') + 1));
  std::uint64_t size = 1;
  for (std::string_view known : kUnits) {
    size *= 1024;
    if (unit == known) return (size + 999) / 1000;
  }
  return 1;
}

std::chrono::milliseconds stall_limit_for(std::chrono::milliseconds base, std::uint64_t byte_step,
                                          std::string_view bandwidth_limit) {
  if (!bandwidth_limit.ends_with('k')) return base;
  std::uint64_t kibibytes = 0;
  const char* end = bandwidth_limit.data() + bandwidth_limit.size() - 1;
  const auto [stop, error] = std::from_chars(bandwidth_limit.data(), end, kibibytes);
  if (error != std::errc() || stop != end || kibibytes == 0) return base;
  // One step at the limit, twice over.
  const auto step = std::chrono::milliseconds(byte_step * 1000 / (kibibytes * 1024) + 1);
  return std::max(base, 2 * step);
}

}  // namespace vk
