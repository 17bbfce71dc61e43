#include "rclone/progress.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include "lib/text.h"
#include "rclone/text.h"

namespace vk {
namespace {

constexpr std::string_view kTransferred = "Transferred:";
constexpr std::string_view kChecks = "Checks:";
constexpr std::array<std::string_view, 7> kUnits = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
// rclone shows the count in thousandths of its unit; past the TiB a step
// is taken as the TiB's, so that no bound drawn from it leaves the clock.
constexpr std::uint64_t kLargestByteStep = ((std::uint64_t{1} << 40) + 999) / 1000;

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }

// Reads the fields of one statistics line from left to right. Each step
// takes its field off the front; one that does not find it leaves the
// reader failed, and every later step fails too.
class Fields {
 public:
  explicit Fields(std::string_view text) : rest_(text) {}

  // Nothing left, and every field read.
  bool whole() const { return ok_ && rest_.empty(); }

  Fields& text(std::string_view expected) {
    if (!ok_ || !rest_.starts_with(expected)) return failed();
    rest_.remove_prefix(expected.size());
    return *this;
  }
  Fields& blanks() {
    const std::size_t n = std::min(rest_.find_first_not_of(" \t"), rest_.size());
    return n == 0 ? failed() : take(n);
  }
  // "401", "1.234".
  Fields& number() {
    std::size_t n = digits_at(0);
    if (n > 0 && n < rest_.size() && rest_[n] == '.' && digits_at(n + 1) > 0)
      n += 1 + digits_at(n + 1);
    return n == 0 ? failed() : take(n);
  }
  // "1.234 MiB", "0 B".
  Fields& size() {
    number().text(" ");
    for (std::string_view unit : kUnits)
      if (rest_.starts_with(unit)) return take(unit.size());
    return failed();
  }
  // "61%", or "-" while the total is not known.
  Fields& percent() { return starts_with('-') ? text("-") : number().text("%"); }
  // "16 KiB/s".
  Fields& rate() { return size().text("/s"); }
  // "48s", "1m2s", or "-" while it cannot be told.
  Fields& eta() {
    if (starts_with('-')) return text("-");
    std::size_t n = 0;
    while (n < rest_.size() && (is_digit(rest_[n]) || is_lower(rest_[n]) || rest_[n] == '.')) ++n;
    return n == 0 || !is_digit(rest_.front()) ? failed() : take(n);
  }

  // What the steps since `mark` took.
  std::string_view since(std::string_view mark) const {
    return ok_ ? mark.substr(0, mark.size() - rest_.size()) : std::string_view{};
  }
  std::string_view rest() const { return rest_; }

 private:
  bool starts_with(char c) const { return ok_ && !rest_.empty() && rest_.front() == c; }
  std::size_t digits_at(std::size_t from) const {
    std::size_t n = from;
    while (n < rest_.size() && is_digit(rest_[n])) ++n;
    return n - from;
  }
  Fields& take(std::size_t n) {
    if (ok_) rest_.remove_prefix(n);
    return *this;
  }
  Fields& failed() {
    ok_ = false;
    return *this;
  }

  std::string_view rest_;
  bool ok_ = true;
};

// "  401 / 480, 83%" after a label, whole to the end of the line: the count
// so far, "401"; empty for anything else.
std::string_view count_after_label(std::string_view rest) {
  Fields fields(rest);
  const std::string_view count = fields.blanks().rest();
  const std::string_view shown = fields.number().since(count);
  fields.text(" / ").number().text(", ").percent();
  return fields.whole() ? shown : std::string_view{};
}

// "   \t 1.234 MiB / 2 MiB, 61%, 16 KiB/s, ETA 48s" after the label, whole
// to the end of the line: the bytes so far, "1.234 MiB"; empty for anything
// else.
std::string_view bytes_after_label(std::string_view rest) {
  Fields fields(rest);
  const std::string_view bytes = fields.blanks().rest();
  const std::string_view shown = fields.size().since(bytes);
  fields.text(" / ").size().text(", ").percent().text(", ").rate().text(", ETA ").eta();
  return fields.whole() ? shown : std::string_view{};
}

// The counts one line of the display shows, each empty where it shows
// none. The bytes line opens each update, run into the last line of the
// one before: the time elapsed, or the last file in flight of its list
// ("  *  big.bin: 20% /160Ki, 0/s, -Transferred:   32 KiB / 160 KiB, …"). So
// it is read after the line's last label, and only where all that follows
// is a bytes line. A file's name may hold labels and counts, but never a
// bytes line that ends its line: the file's own fields follow its name,
// a colon first, and rclone cuts each line at 80 bytes, fewer than a padded
// name needs to reach the cut with a bytes line at its end. The other
// counts stand on lines of their own, the label first.
struct Shown {
  std::string_view bytes;
  std::string_view checks;
  std::string_view transfers;
};

Shown shown_on(std::string_view line) {
  Shown shown;
  if (const std::size_t at = line.rfind(kTransferred); at != std::string_view::npos)
    shown.bytes = bytes_after_label(line.substr(at + kTransferred.size()));
  if (line.starts_with(kTransferred))
    shown.transfers = count_after_label(line.substr(kTransferred.size()));
  if (line.starts_with(kChecks)) shown.checks = count_after_label(line.substr(kChecks.size()));
  return shown;
}

bool changed(std::string& seen, std::string_view now) {
  if (now.empty() || now == seen) return false;
  seen = now;
  return true;
}

}  // namespace

bool RcloneProgress::advanced_by(std::string_view line) {
  if (rclone_text::after_log_date(line)) return false;
  const Shown shown = shown_on(line);
  bool advanced = changed(bytes_, shown.bytes);
  advanced = changed(checks_, shown.checks) || advanced;
  advanced = changed(transfers_, shown.transfers) || advanced;
  return advanced;
}

std::uint64_t RcloneProgress::byte_step() const {
  const std::string_view unit = trim(std::string_view(bytes_).substr(bytes_.find(' ') + 1));
  std::uint64_t size = 1;
  for (std::string_view known : kUnits) {
    if (unit == known) return (size + 999) / 1000;
    size *= 1024;
  }
  return 1;
}

std::chrono::milliseconds stall_limit_for(std::chrono::milliseconds base, std::uint64_t byte_step,
                                          std::string_view bandwidth_limit) {
  if (!bandwidth_limit.ends_with('k')) return base;
  std::uint64_t kibibytes = 0;
  const char* end = bandwidth_limit.data() + bandwidth_limit.size() - 1;
  const auto [stop, error] = std::from_chars(bandwidth_limit.data(), end, kibibytes);
  // A limit too high to count in bytes lets any step through at once.
  if (error != std::errc() || stop != end || kibibytes == 0 ||
      kibibytes > std::numeric_limits<std::uint64_t>::max() / 1024)
    return base;
  // One step at the limit, twice over.
  const std::uint64_t step_bytes = std::min(byte_step, kLargestByteStep);
  const auto step = std::chrono::milliseconds(step_bytes * 1000 / (kibibytes * 1024) + 1);
  return std::max(base, 2 * step);
}

}  // namespace vk
