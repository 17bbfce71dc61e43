// How the rclone driver matches its needles ("ERROR", "quota", ...) in the
// texts that rclone prints.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace vk::rclone_text {

// Lower-cased for substring tests against ASCII needles. Full Unicode
// lower-casing maps only one non-ASCII character onto an ASCII letter (the
// Kelvin sign to "k"), so ASCII folding plus that one case gives the same
// matches without a case table.
std::string lower_for_matching(std::string_view text);

bool contains(std::string_view text, std::string_view needle);

// A line that tells of a failure: it says "ERROR" or "Failed".
bool is_error_line(std::string_view line);

// Whether any needle is in the text; a needle of digits (an HTTP status such
// as "404") counts only where it stands alone: inside a longer number (a
// port such as 127.0.0.1:40412, a byte count) it is no status.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);

// The text of one of rclone's log lines after its date and time, written
// "2006/01/02 15:04:05 " (standard error) or "2006-01-02 15:04:05 " (the
// lines "--progress" sends to standard output); none for a line that
// starts with no date (the display, or the rest of a message that spans
// lines).
std::optional<std::string_view> after_log_date(std::string_view line);

// The path inside the remote of a remote spec ("web:Copia/a.txt" →
// "Copia/a.txt"); a local path is its own.
std::string_view path_part(std::string_view name);

// The last component of a name's path: what rclone calls the object of a
// `copyto`, `moveto` or `deletefile` on its log lines.
std::string_view leaf_of(std::string_view name);

}  // namespace vk::rclone_text
