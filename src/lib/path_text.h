// File-system paths as text: paths are bytes that need not be UTF-8, while
// the database, the logs and the filters work on UTF-8 text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vk {

// Valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_utf8(std::string_view bytes);
// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);
inline std::string lossy_path(const std::filesystem::path& path) {
  return lossy_text(path.native());
}

// Unicode lower case (simple, one code point for one) of UTF-8 text;
// invalid sequences become U+FFFD first.
std::string unicode_lower(std::string_view text);

// The last component of a path, as its raw bytes: trailing separators and
// "." components are skipped; none for a root, an empty path or "..".
std::optional<std::string> last_component(const std::filesystem::path& path);

// What follows the last "." of a file name: none without a ".", or when the
// only "." is the first character (".bashrc"); empty for a name ending in ".".
std::optional<std::string_view> name_extension(std::string_view name);

}  // namespace vk
