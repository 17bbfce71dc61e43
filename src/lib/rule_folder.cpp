#include "lib/rule_folder.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "lib/app_paths.h"
#include "lib/files.h"
#include "lib/own_folders.h"
#include "lib/path_text.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kVolumeFolders[] = {"/media", "/run/media", "/mnt"};

// Strictly inside the home, and not under one of its hidden folders, where
// keys, credentials and program settings live.
bool in_open_part_of_home(const fs::path& folder, const fs::path& home) {
  const std::vector<std::string> names = path_names(folder);
  const std::vector<std::string> home_names = path_names(home);
  if (!names_within(names, home_names, true)) return false;
  return !names[home_names.size()].starts_with('.');
}

bool within_outside_bounds(const fs::path& folder, const fs::path& data) {
  if (path_within(data, folder)) return false;
  const fs::path home_text = user_home();
  if (const auto home = resolved_folder_below_root(home_text.native())) {
    // The home and what holds it are never open; inside it, its own rule.
    if (path_within(*home, folder)) return false;
    if (path_within(folder, *home, true)) return in_open_part_of_home(folder, *home);
  }
  for (const char* volumes : kVolumeFolders)
    if (path_within(folder, volumes, true)) return true;
  return false;
}

}  // namespace

bool rule_folder_allowed(std::string_view source_path, RuleFolderOrigin origin) {
  const auto folder = resolved_folder_below_root(source_path);
  if (!folder) return false;
  const fs::path data_dir = get_data_dir();
  const fs::path data = resolved_path(data_dir).value_or(data_dir.lexically_normal());
  if (path_within(*folder, data) && !path_within(*folder, data / "inbox")) return false;
  return origin == RuleFolderOrigin::Desktop || within_outside_bounds(*folder, data);
}

}  // namespace vk
