// Character counts, prefixes and white space over UTF-8 text.
#include <algorithm>
#include <cstdint>

#include "ai_engine/memory/memory_internal.h"

namespace vk::memory_detail {
namespace {

// Takes a decoded character, not a byte. The no-break space U+00A0 counts as white space, the
// zero-width space U+200B does not.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

bool is_continuation(char byte) { return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80; }

// The byte length of the character that starts with `lead`.
std::size_t sequence_length(char lead) {
  const auto b = static_cast<std::uint8_t>(lead);
  return b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
}

char32_t decode(std::string_view s, std::size_t pos, std::size_t len) {
  if (len == 1) return static_cast<std::uint8_t>(s[pos]);
  // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
  // four. C2 A0 gives 2, then 2 << 6 | 0x20 = 0xA0.
  char32_t c = static_cast<std::uint8_t>(s[pos]) & (0x7F >> len);
  for (std::size_t k = 1; k < len && pos + k < s.size(); ++k) {
    c = (c << 6) | (static_cast<std::uint8_t>(s[pos + k]) & 0x3F);
  }
  return c;
}

}  // namespace

std::string_view trim_end(std::string_view text) {
  std::size_t end = text.size();
  while (end > 0) {
    // Steps back to the lead byte, so that a character is tested and removed whole. For "a"
    // followed by E3 80 80 it stops at E3, decodes U+3000 and cuts the text to "a".
    std::size_t start = end - 1;
    while (start > 0 && is_continuation(text[start])) --start;
    if (!is_white_space(decode(text, start, end - start))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::size_t char_count(std::string_view text) {
  std::size_t count = 0;
  // Each character has exactly one byte that is not a continuation byte, so counting those needs
  // no decoding.
  for (char byte : text) count += is_continuation(byte) ? 0 : 1;
  return count;
}

std::string_view char_prefix(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (; pos < text.size() && count > 0; --count) {
    pos += sequence_length(text[pos]);
  }
  // Clamped because a sequence cut short at the end would carry `pos` past the text.
  return text.substr(0, std::min(pos, text.size()));
}

}  // namespace vk::memory_detail
