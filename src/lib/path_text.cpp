/*
 * Takes paths apart purely as text, without looking at the disk. Local paths go through path_names
 * and cloud paths through cloud_path_names, both giving lists of names. path_within compares two
 * such lists with names_within, so "/a/bc" does not count as lying within "/a/b".
 */
#include "lib/path_text.h"

#include <algorithm>
#include <vector>

namespace vk {

std::optional<std::string> last_component(const std::filesystem::path& path) {
  std::string_view text = path.native();
  while (true) {
    while (!text.empty() && text.back() == '/') text.remove_suffix(1);
    if (text.empty()) return std::nullopt;
    const std::size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    if (name == ".") {
      // "a/." names "a"; a lone "." has no name.
      if (slash == std::string_view::npos) return std::nullopt;
      // "/a/b/./" is first cut to "/a/b/.", then here to "/a/b", and the next round returns "b".
      text = text.substr(0, slash);
      continue;
    }
    if (name == "..") return std::nullopt;
    return std::string(name);
  }
}

std::optional<std::string_view> name_extension(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::vector<std::string> path_names(const std::filesystem::path& path) {
  std::vector<std::string> names;
  for (const auto& piece : path.lexically_normal()) {
    const std::string& text = piece.native();
    // Normalisation keeps a trailing separator as an empty last piece; dropping it makes "a/b/"
    // equal to "a/b".
    if (text.empty() || text == ".") continue;
    names.push_back(text);
  }
  return names;
}

CloudNames cloud_path_names(std::string_view path) {
  CloudNames out;
  std::size_t start = 0;
  // The last name ends at path.size(), which puts start one past it and ends the loop.
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    const std::string_view name = path.substr(start, end - start);
    start = end + 1;
    if (name.empty() || name == ".") continue;
    if (name != "..") {
      out.names.emplace_back(name);
    } else if (out.names.empty()) {
      out.climbs = true;
    } else {
      // "a/b\..\c" collects a and b, drops b here and ends as a, c.
      out.names.pop_back();
    }
  }
  return out;
}

bool names_within(const std::vector<std::string>& inner, const std::vector<std::string>& outer,
                  bool strict) {
  // The size check also keeps inner[i] below in range.
  if (inner.size() < outer.size() || (strict && inner.size() == outer.size())) return false;
  for (std::size_t i = 0; i < outer.size(); ++i) {
    if (inner[i] != outer[i]) return false;
  }
  return true;
}

bool path_within(const std::filesystem::path& path, const std::filesystem::path& folder,
                 bool strict) {
  return names_within(path_names(path), path_names(folder), strict);
}

}  // namespace vk
