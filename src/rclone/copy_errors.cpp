// What a copy's log says of its files: those sent, and, for a failed copy,
// what went wrong, file by file. rclone writes a
// log line per file it could not send and sums up with the count:
//   2026-12-16 23:45:38 ERROR : sub/a.txt: Failed to copy: failed to open
//   source object: open /folder/sub/a.txt: no such file or directory
//   2026-12-16 23:45:38 ERROR : Attempt 1/1 failed with 2 errors and: <last>
//   2026/12/16 23:45:38 Failed to copy with 2 errors: last error was: <last>
// ("Failed to copy: <last>" when there was one). The lines written while
// "--progress" shows its display carry the date with dashes, the others
// with slashes.
#include <algorithm>
#include <charconv>
#include <unordered_set>

#include "lib/text.h"
#include "rclone/errors.h"
#include "rclone/text.h"

namespace vk {
namespace {

constexpr std::string_view kCopyFailed = "Failed to copy: ";
// No path the system can open is longer (PATH_MAX): a line is read as a
// listed name only up to there, however many ": " the error after it holds.
constexpr std::size_t kLongestName = 4096;

std::optional<std::size_t> leading_count(std::string_view text) {
  std::size_t count = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), count);
  if (error != std::errc() || end == text.data()) return std::nullopt;
  return count;
}

// The number of errors a summing-up line counts and the last of them.
struct Summary {
  std::size_t count = 0;
  std::string_view last_error;
};

// "1/1 failed with 2 errors and: <last>", after "Attempt ".
std::optional<Summary> attempt_summary(std::string_view text) {
  constexpr std::string_view kWith = " failed with ";
  constexpr std::string_view kAnd = " errors and: ";
  const std::size_t with = text.find(kWith);
  const std::size_t and_ = text.find(kAnd);
  if (with == std::string_view::npos || and_ == std::string_view::npos || and_ < with)
    return std::nullopt;
  auto count = leading_count(text.substr(with + kWith.size()));
  if (!count) return std::nullopt;
  return Summary{*count, text.substr(and_ + kAnd.size())};
}

// "Failed to copy with 2 errors: last error was: <last>", or "Failed to
// copy: <last>" for a single error.
std::optional<Summary> final_summary(std::string_view text) {
  constexpr std::string_view kWith = "Failed to copy with ";
  constexpr std::string_view kLast = " errors: last error was: ";
  if (text.starts_with(kCopyFailed)) return Summary{1, text.substr(kCopyFailed.size())};
  if (!text.starts_with(kWith)) return std::nullopt;
  text.remove_prefix(kWith.size());
  const std::size_t last = text.find(kLast);
  auto count = leading_count(text);
  if (!count || last == std::string_view::npos) return std::nullopt;
  return Summary{*count, text.substr(last + kLast.size())};
}

// The error a file's line gives, as the summaries repeat it.
std::string_view as_summed_up(std::string_view error) {
  if (error.starts_with(kCopyFailed)) error.remove_prefix(kCopyFailed.size());
  return error;
}

}  // namespace

std::optional<std::vector<FailedCopyFile>> failed_copy_files(
    std::string_view log, const std::function<bool(std::string_view)>& listed) {
  std::vector<FailedCopyFile> files;
  std::unordered_set<std::string_view> seen;  // the names in `files`, as views of `log`
  std::vector<std::string_view> errors;  // what each file's line says, as summed up
  std::size_t file_lines = 0;
  std::vector<Summary> summaries;
  for (std::string_view line : split_lines(log)) {
    const auto text = rclone_text::after_log_date(line);
    if (!text) continue;
    if (text->starts_with("Failed to ")) {
      auto summary = final_summary(*text);
      if (!summary) return std::nullopt;
      summaries.push_back(*summary);
      continue;
    }
    const std::size_t level_end = text->find(": ");
    if (level_end == std::string_view::npos) return std::nullopt;
    const std::string_view level = trim(text->substr(0, level_end));
    if (level == "INFO" || level == "NOTICE" || level == "DEBUG") continue;
    if (level != "ERROR") return std::nullopt;
    const std::string_view body = text->substr(level_end + 2);
    if (body.starts_with("Attempt ")) {
      auto summary = attempt_summary(body.substr(8));
      if (!summary) return std::nullopt;
      summaries.push_back(*summary);
      continue;
    }
    // The name may hold ": " itself: every way of reading the line as a
    // listed name counts.
    bool named = false;
    for (std::size_t at = body.find(": "); at != std::string_view::npos && at <= kLongestName;
         at = body.find(": ", at + 1)) {
      const std::string_view name = body.substr(0, at);
      if (!listed(name)) continue;
      named = true;
      const std::string_view error = body.substr(at + 2);
      errors.push_back(as_summed_up(error));
      if (seen.insert(name).second) files.push_back({std::string(name), std::string(error)});
    }
    if (!named) return std::nullopt;
    ++file_lines;
  }
  if (file_lines == 0 || summaries.empty()) return std::nullopt;
  for (const Summary& summary : summaries) {
    if (summary.count != file_lines ||
        std::find(errors.begin(), errors.end(), summary.last_error) == errors.end())
      return std::nullopt;
  }
  return files;
}

std::vector<std::string> copied_files(std::string_view log) {
  constexpr std::string_view kSent[] = {": Copied (new)", ": Copied (replaced existing)"};
  std::vector<std::string> names;
  for (std::string_view line : split_lines(log)) {
    const auto text = rclone_text::after_log_date(line);
    if (!text) continue;
    const std::size_t level_end = text->find(": ");
    if (level_end == std::string_view::npos || trim(text->substr(0, level_end)) != "INFO") continue;
    // The name runs to the words that end the line, whatever ": " it holds.
    std::string_view body = text->substr(level_end + 2);
    while (body.ends_with('\r')) body.remove_suffix(1);
    for (std::string_view sent : kSent) {
      if (body.size() > sent.size() && body.ends_with(sent)) {
        names.emplace_back(body.substr(0, body.size() - sent.size()));
        break;
      }
    }
  }
  return names;
}

}  // namespace vk
