// What a failed upload's log says of rclone's check of what arrived. After
// sending a file rclone asks both sides for its hash; when the remote cannot
// answer (an SFTP server stopped during its `md5sum`), rclone logs, for that
// object, the lines
//   2026-12-18 06:05:06 ERROR : photo.jpg: Failed to calculate dst hash:
//   failed to calculate md5 hash: failed to run "md5sum …": : wait: remote
//   command exited without exit status or exit signal
//   2026-12-18 06:05:06 ERROR : photo.jpg: corrupted on transfer: md5 hash
//   differ "c0b17a663231dc0a76f8707d8f0c515e" vs ""
// and ends the run with the second one's words: nothing says the bytes
// differ, only that one hash could not be read.
#include <unordered_set>

#include "lib/text.h"
#include "rclone/errors.h"
#include "rclone/text.h"

namespace vk {
namespace {

constexpr std::string_view kCorrupted = "corrupted on transfer: ";
constexpr std::string_view kDestinationUnread = "Failed to calculate dst hash: ";
// No path the system can open is longer (PATH_MAX): a line is read as a
// handed object only up to there, however many ": " the error after it holds.
constexpr std::size_t kLongestName = 4096;

// The part of a blanked error from "corrupted on transfer: " when it says
// `<type> hash differ "<source's hash>" vs ""`: the source's hash read,
// the destination's empty.
std::optional<std::string_view> unread_destination_mismatch(std::string_view blanked) {
  const std::size_t at = blanked.rfind(kCorrupted);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view said = trim(blanked.substr(at));
  std::string_view rest = said.substr(kCorrupted.size());
  constexpr std::string_view kDiffer = " hash differ \"";
  constexpr std::string_view kEmptyAfter = "\" vs \"\"";
  const std::size_t differ = rest.find(kDiffer);
  if (differ == 0 || differ == std::string_view::npos ||
      rest.substr(0, differ).find(' ') != std::string_view::npos)
    return std::nullopt;
  rest.remove_prefix(differ + kDiffer.size());
  if (!rest.ends_with(kEmptyAfter)) return std::nullopt;
  const std::string_view source = rest.substr(0, rest.size() - kEmptyAfter.size());
  if (source.empty() || source.find('"') != std::string_view::npos) return std::nullopt;
  return said;
}

// The objects rclone names on its lines that the program handed it: each
// name's leaf and each of `objects`.
std::unordered_set<std::string_view> handed_objects(std::span<const std::string> names,
                                                    std::span<const std::string> objects) {
  std::unordered_set<std::string_view> handed;
  for (const std::string& name : names)
    if (const std::string_view leaf = rclone_text::leaf_of(name); !leaf.empty())
      handed.insert(leaf);
  for (const std::string& object : objects)
    if (!object.empty()) handed.insert(object);
  return handed;
}

}  // namespace

bool says_destination_hash_unread(std::string_view error, std::string_view log,
                                  std::span<const std::string> names,
                                  std::span<const std::string> objects) {
  const std::string blanked_error = blank_rclone_names(error, names, objects);
  const auto mismatch = unread_destination_mismatch(blanked_error);
  if (!mismatch) return false;
  const auto handed = handed_objects(names, objects);
  std::unordered_set<std::string_view> unread;   // views of `log`
  std::unordered_set<std::string_view> matched;  // likewise
  for (std::string_view line : split_lines(log)) {
    const auto text = rclone_text::after_log_date(line);
    if (!text) continue;
    const std::size_t level_end = text->find(": ");
    if (level_end == std::string_view::npos || trim(text->substr(0, level_end)) != "ERROR")
      continue;
    const std::string_view body = text->substr(level_end + 2);
    // The object may hold ": " itself: every way of reading the line as a
    // handed object counts, and its words are read with the names blanked.
    for (std::size_t at = body.find(": "); at != std::string_view::npos && at <= kLongestName;
         at = body.find(": ", at + 1)) {
      const std::string_view object = body.substr(0, at);
      const std::string_view rest = body.substr(at + 2);
      // Blanking only takes words away: a line that does not start with
      // either of rclone's texts cannot say one once blanked.
      if (!handed.contains(object) ||
          (!rest.starts_with(kDestinationUnread) && !rest.starts_with(kCorrupted)))
        continue;
      const std::string said = blank_rclone_names(rest, names, objects);
      if (said.starts_with(kDestinationUnread)) unread.insert(object);
      if (trim(said) == *mismatch) matched.insert(object);
    }
  }
  for (std::string_view object : matched)
    if (unread.contains(object)) return true;
  return false;
}

}  // namespace vk
