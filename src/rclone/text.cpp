/*
 * Plain byte-wise text helpers for sorting rclone's output: case folding, needle search, log-date
 * stripping and path cutting. contains_any picks the search for each needle, sending those that
 * start with a digit through contains_code. The views returned point into the caller's text, which
 * must outlive them.
 */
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
      // Skips two of the sign's three bytes; the loop's own step skips the last. The result can
      // thus be shorter than the input, so offsets in it do not map back.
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

bool is_error_line(std::string_view line) {
  return contains(line, "ERROR") || contains(line, "Failed");
}

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool contains_code(std::string_view text, std::string_view code) {
  // A rejected hit does not end the search: in "40412 404" the hit at 0 fails on the digit after
  // it, and the one at 6 counts.
  for (std::size_t at = text.find(code); at != std::string_view::npos;
       at = text.find(code, at + 1)) {
    const std::size_t end = at + code.size();
    if ((at == 0 || !is_digit(text[at - 1])) && (end == text.size() || !is_digit(text[end])))
      return true;
  }
  return false;
}

}  // namespace

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    // Only the first character decides; an empty needle takes the plain search and matches every
    // text.
    const bool code = !needle.empty() && is_digit(needle.front());
    if (code ? contains_code(text, needle) : contains(text, needle)) return true;
  }
  return false;
}

std::optional<std::string_view> after_log_date(std::string_view line) {
  constexpr std::string_view kForm = "0000-00-00 00:00:00 ";
  // Also makes `line[4]` below valid. A line with nothing after its date gives none.
  if (line.size() <= kForm.size()) return std::nullopt;
  const char separator = line[4];
  if (separator != '-' && separator != '/') return std::nullopt;
  for (std::size_t i = 0; i < kForm.size(); ++i) {
    // The separator found at position 4 must return at position 7, so "2006-01/02" is refused.
    // Digits are checked by form, not by range.
    const char expected = kForm[i] == '-' ? separator : kForm[i];
    if (kForm[i] == '0' ? !is_digit(line[i]) : line[i] != expected) return std::nullopt;
  }
  return line.substr(kForm.size());
}

std::string_view path_part(std::string_view name) {
  // Comes before the colon search so that an absolute path containing a colon stays whole.
  if (name.starts_with('/')) return name;
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string_view leaf_of(std::string_view name) {
  std::string_view path = path_part(name);
  while (path.ends_with('/')) path.remove_suffix(1);
  // With no slash, `rfind` gives npos and adding 1 wraps to 0, which keeps the whole path.
  return path.substr(path.rfind('/') + 1);
}

}  // namespace vk::rclone_text
