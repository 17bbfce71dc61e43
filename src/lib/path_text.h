// File-system paths as text: paths are bytes that need not be UTF-8, while
// the database, the logs and the filters work on UTF-8 text.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/text.h"

namespace vk {

inline std::string lossy_path(const std::filesystem::path& path) {
  return utf8_lossy(path.native());
}

// The last component of a path, as its raw bytes: trailing separators and
// "." components are skipped; none for a root, an empty path or "..".
std::optional<std::string> last_component(const std::filesystem::path& path);

// What follows the last "." of a file name: none without a ".", or when the
// only "." is the first character (".bashrc"); empty for a name ending in ".".
std::optional<std::string_view> name_extension(std::string_view name);

// The names of a path after lexical normalisation ("/" first for an
// absolute one), without empty or "." pieces.
std::vector<std::string> path_names(const std::filesystem::path& path);
// `inner` is `outer` or lies below it (strictly below when `strict`).
bool names_within(const std::vector<std::string>& inner, const std::vector<std::string>& outer,
                  bool strict = false);

// A cloud folder's names, resolved lexically: '/' and '\' separate, empty
// and "." names go, a ".." takes away the name before it. `climbs` when a
// ".." has no name before it to take: the folder would lie above the root
// it is written from (what it leaves there are the names after that).
struct CloudNames {
  std::vector<std::string> names;
  bool climbs = false;
};
CloudNames cloud_path_names(std::string_view path);

// `path` is `folder` or lies below it (strictly below when `strict`), compared
// name by name after lexical normalisation; neither is resolved here.
bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder,
                 bool strict = false);

}  // namespace vk
