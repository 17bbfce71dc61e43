// Small text helpers of the rclone driver: rclone and the key file hand us
// bytes, and these decide what counts as a line, as white space, as a match.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vk::rclone_text {

// Removes leading and trailing Unicode white space (the White_Space
// property, as in U+0085, U+00A0 or U+3000, not only ASCII blanks).
std::string_view trim(std::string_view text);

// The lines of `text`: split at "\n", with a "\r" right before the "\n"
// removed; a final "\n" does not start another, empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Lower-cased for substring tests against ASCII needles. Full Unicode
// lower-casing maps only one non-ASCII character onto an ASCII letter (the
// Kelvin sign to "k"), so ASCII folding plus that one case gives the same
// matches without a case table.
std::string lower_for_matching(std::string_view text);

bool contains(std::string_view text, std::string_view needle);

// The longest prefix of at most `max_bytes` bytes that does not end inside
// a multi-byte UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

}  // namespace vk::rclone_text
