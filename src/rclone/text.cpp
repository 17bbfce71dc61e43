#include "rclone/text.h"

namespace vk::rclone_text {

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

}  // namespace vk::rclone_text
