#include "rclone/text.h"

#include <cstdint>

namespace vk::rclone_text {
namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(char byte) { return (static_cast<std::uint8_t>(byte) & 0xC0) == 0x80; }

// Decodes the character that starts at `pos`; `len` gets its byte length.
// Malformed input decodes byte by byte as a non-space value, so trimming
// never cuts into bytes it does not understand.
char32_t decode_at(std::string_view s, std::size_t pos, std::size_t& len) {
  auto b0 = static_cast<std::uint8_t>(s[pos]);
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t need = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (need == 0 || pos + need > s.size()) return 0xFFFD;
  char32_t c = b0 & (0x7F >> need);
  for (std::size_t k = 1; k < need; ++k) {
    if (!is_continuation(s[pos + k])) return 0xFFFD;
    c = (c << 6) | (static_cast<std::uint8_t>(s[pos + k]) & 0x3F);
  }
  len = need;
  return c;
}

}  // namespace

std::string_view trim(std::string_view text) {
  std::size_t begin = 0, len = 0;
  while (begin < text.size() && is_white_space(decode_at(text, begin, len))) begin += len;
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(text[start])) --start;
    if (!is_white_space(decode_at(text, start, len)) || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

std::string lower_for_matching(std::string_view text) {
  static constexpr std::string_view kelvin = "\xE2\x84\xAA";  // U+212A
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (text.substr(i, kelvin.size()) == kelvin) {
      out.push_back('k');
      i += kelvin.size() - 1;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  return text.substr(0, cut);
}

}  // namespace vk::rclone_text
