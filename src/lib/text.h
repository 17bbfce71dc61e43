// UTF-8 text from outside (files, child processes, the environment): checks, lossy decoding, trimming and lines.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vk {

// Valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);
// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Unicode lower case (simple, one code point for one) of UTF-8 text;
// invalid sequences become U+FFFD first.
std::string unicode_lower(std::string_view text);

// Full Unicode lower case (ICU, root locale): one code point may become
// several ("İ" → "i̇") and a final "Σ" becomes "ς". Invalid sequences become
// U+FFFD first.
std::string unicode_full_lower(std::string_view text);

// Removes leading and trailing Unicode white space (the White_Space
// property, as in U+0085, U+00A0 or U+3000, not only ASCII blanks). Bytes
// that are no valid UTF-8 are never white space.
std::string_view trim(std::string_view text);
// The pieces between runs of Unicode white space; none for a blank text.
std::vector<std::string_view> split_white_space(std::string_view text);
// Removes only the ASCII blanks " \t\n\v\f\r" at both ends.
std::string_view trim_ascii(std::string_view text);

// The longest prefix of at most `max_bytes` bytes that does not end inside
// a multi-byte UTF-8 character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes);

// The bytes of the character at `text[i]` (an invalid sequence as lossy
// decoding takes it) and what it counts in UTF-16 code units, as Telegram
// measures texts (an invalid sequence: its U+FFFD, one unit).
struct Utf8Char {
  std::size_t bytes = 1;
  std::size_t utf16_units = 1;
};
Utf8Char utf8_char_at(std::string_view text, std::size_t i);
// The UTF-16 code units of the lossy-decoded text.
std::size_t utf16_length(std::string_view text);

// The lines of `text`: split at "\n", with a "\r" right before the "\n"
// removed; a final "\n" does not start another, empty line.
std::vector<std::string_view> split_lines(std::string_view text);

// Appends `piece` to `text`, keeping only the end of what outruns
// `max_bytes`: once `text` passes twice that, its front goes, and what stays
// starts at the first line start among its last `max_bytes` bytes (all of
// those bytes when no line starts there). A piece of `max_bytes` or more
// leaves only its own last `max_bytes`. The cost of all appends stays linear
// in what was given.
void append_keeping_end(std::string& text, std::string_view piece, std::size_t max_bytes);

}  // namespace vk
