// What a copy's error lines say when files went away while it ran. rclone
// writes, for a file it listed and could then not open:
//   ERROR : sub/a.txt: Failed to copy: failed to open source object: open
//   /folder/sub/a.txt: no such file or directory
// and sums up with "Attempt 1/1 failed with N errors and: <last error>" and
// "Failed to copy with N errors: last error was: <last error>".
#include <charconv>

#include "lib/text.h"
#include "rclone/errors.h"

namespace vk {
namespace {

constexpr std::string_view kErrorMark = "ERROR : ";
constexpr std::string_view kCopyFailed = ": Failed to copy: ";
constexpr std::string_view kOpenFailed = "failed to open source object: open ";
constexpr std::string_view kGone = ": no such file or directory";

// The path below `folder` that `error` says could not be opened, if that is
// all it says.
std::optional<std::string> gone_source(std::string_view error, std::string_view folder) {
  if (!error.starts_with(kOpenFailed) || !error.ends_with(kGone)) return std::nullopt;
  error.remove_prefix(kOpenFailed.size());
  error.remove_suffix(kGone.size());
  if (error.size() <= folder.size() + 1 || !error.starts_with(folder) ||
      error[folder.size()] != '/')
    return std::nullopt;
  return std::string(error.substr(folder.size() + 1));
}

// "<rel>: Failed to copy: failed to open source object: open <folder>/<rel>:
// no such file or directory". The name is in the line twice, so its length
// is fixed by the line's, and a name holding ": Failed to copy: " itself
// cannot pass for another.
std::optional<std::string> gone_file_line(std::string_view body, std::string_view folder) {
  const std::size_t fixed =
      kCopyFailed.size() + kOpenFailed.size() + folder.size() + 1 + kGone.size();
  if (body.size() <= fixed || (body.size() - fixed) % 2 != 0) return std::nullopt;
  const std::size_t name_size = (body.size() - fixed) / 2;
  const std::string_view name = body.substr(0, name_size);
  if (body.substr(name_size, kCopyFailed.size()) != kCopyFailed) return std::nullopt;
  auto gone = gone_source(body.substr(name_size + kCopyFailed.size()), folder);
  if (!gone || *gone != name) return std::nullopt;
  return gone;
}

std::optional<std::size_t> leading_count(std::string_view text) {
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return count;
}

// The number of errors and the last one of a summing-up line, from the
// text after "Attempt " or after "Failed to copy with ".
struct Summary {
  std::size_t count = 0;
  std::string_view last_error;
};

std::optional<Summary> attempt_summary(std::string_view text) {
  // "1/1 failed with 2 errors and: …"
  const std::size_t with = text.find(" failed with ");
  const std::size_t and_ = text.find(" errors and: ");
  if (with == std::string_view::npos || and_ == std::string_view::npos || and_ < with)
    return std::nullopt;
  auto count = leading_count(text.substr(with + 13));
  if (!count) return std::nullopt;
  return Summary{*count, text.substr(and_ + 13)};
}

std::optional<Summary> final_summary(std::string_view text) {
  // "2 errors: last error was: …"
  constexpr std::string_view kLast = " errors: last error was: ";
  const std::size_t last = text.find(kLast);
  auto count = leading_count(text);
  if (!count || last == std::string_view::npos) return std::nullopt;
  return Summary{*count, text.substr(last + kLast.size())};
}

}  // namespace

std::optional<std::vector<std::string>> vanished_source_files(std::string_view log,
                                                              std::string_view folder) {
  std::vector<std::string> gone;
  std::vector<Summary> summaries;
  for (std::string_view line : split_lines(log)) {
    line = trim(line);
    if (const std::size_t mark = line.find(kErrorMark); mark != std::string_view::npos) {
      const std::string_view body = line.substr(mark + kErrorMark.size());
      if (body.starts_with("Attempt ")) {
        auto summary = attempt_summary(body.substr(8));
        if (!summary) return std::nullopt;
        summaries.push_back(*summary);
      } else if (auto name = gone_file_line(body, folder)) {
        gone.push_back(std::move(*name));
      } else {
        return std::nullopt;
      }
      continue;
    }
    constexpr std::string_view kFailed = "Failed to copy with ";
    if (const std::size_t at = line.find(kFailed); at != std::string_view::npos) {
      auto summary = final_summary(line.substr(at + kFailed.size()));
      if (!summary) return std::nullopt;
      summaries.push_back(*summary);
    } else if (line.find("Failed to ") != std::string_view::npos) {
      return std::nullopt;
    }
  }
  if (gone.empty()) return std::nullopt;
  for (const Summary& summary : summaries) {
    if (summary.count != gone.size() || !gone_source(summary.last_error, folder))
      return std::nullopt;
  }
  return gone;
}

}  // namespace vk
