#include "records/remote_place.h"

#include <filesystem>

#include "lib/path_text.h"
#include "lib/text.h"

namespace vk {
namespace {

using Names = std::vector<std::string>;

// Folder names match in any letter case, as many cloud drives find them.
bool begins_with(const Names& names, const Names& prefix) {
  if (names.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (unicode_lower(names[i]) != unicode_lower(prefix[i])) return false;
  }
  return true;
}

Names tail(const Names& names, std::size_t from) {
  return Names(names.begin() + static_cast<std::ptrdiff_t>(from), names.end());
}

// The working folder's names, without the root.
Names working_folder_names() {
  std::error_code ec;
  const std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return {};
  Names names = path_names(here);
  if (!names.empty() && names.front() == "/") names.erase(names.begin());
  return names;
}

}  // namespace

std::vector<PlaceRoot> remote_roots(const RemotePlaces& places, const std::string& remote) {
  if (auto found = places.find(remote); found != places.end()) return found->second;
  return {PlaceRoot{"\x1fremote\x1f" + remote, {}, {}, false}};
}

std::vector<PlaceRoot> roots_at(const std::vector<PlaceRoot>& roots, std::string_view path) {
  const CloudNames names = cloud_path_names(path);
  const bool from_root = !path.empty() && (path.front() == '/' || path.front() == '\\');
  std::vector<PlaceRoot> out;
  for (const PlaceRoot& root : roots) {
    if (names.climbs) {
      out.push_back(PlaceRoot{root.storage, {}, {}, false});
    } else if (root.working_folder) {
      // rclone reads a relative path below its working folder, the
      // program's, which the user never chose: it counts at the root too,
      // as on every other remote, where a leading '/' changes nothing.
      if (!from_root) {
        Names folder = working_folder_names();
        folder.insert(folder.end(), names.names.begin(), names.names.end());
        out.push_back(PlaceRoot{root.storage, std::move(folder), {}, false});
      }
      out.push_back(PlaceRoot{root.storage, names.names, {}, false});
    } else if (begins_with(names.names, root.through)) {
      Names folder = root.folder;
      const Names rest = tail(names.names, root.through.size());
      folder.insert(folder.end(), rest.begin(), rest.end());
      out.push_back(PlaceRoot{root.storage, std::move(folder), {}, false});
    } else if (begins_with(root.through, names.names)) {
      out.push_back(
          PlaceRoot{root.storage, root.folder, tail(root.through, names.names.size()), false});
    }
  }
  return out;
}

}  // namespace vk
