/*
 * Works out where the program's own folders lie and answers whether a path falls inside them,
 * apart from a kept folder within. The locations come from the environment, have their links
 * resolved and are split into names, so every later test compares lists of names. OwnFolders
 * expects paths that are already resolved. OwnFoldersInTree accepts paths as written under one top
 * folder, swaps the top for its resolved form, asks OwnFolders, and turns a kept folder back into
 * the caller's spelling.
 */
#include "lib/own_folders.h"

#include <cstdlib>

#include "lib/app_paths.h"
#include "lib/files.h"
#include "lib/path_text.h"
#include "lib/system_account.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kWebViewFolder = "com.veltrimak.app";

const char* set_variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0' ? value : nullptr;
}

fs::path xdg_folder(const char* variable, const fs::path& under_home) {
  if (const char* value = set_variable(variable)) return value;
  return user_home() / under_home;
}

// A path that cannot be resolved is used as it stands; either way "." and ".." parts are folded,
// since they would spoil a comparison by names.
fs::path resolved_or_normal(const fs::path& path) {
  return resolved_path(path).value_or(path).lexically_normal();
}

// Paths are compared as their names, each taken apart once.
using Names = std::vector<std::string>;

fs::path path_of(const Names& names) {
  fs::path path;
  for (const std::string& name : names) path /= name;
  return path;
}

}  // namespace

fs::path user_home() {
  if (const char* home = std::getenv("HOME")) return home;
  const std::string account_home = system_account().home;
  return account_home.empty() ? fs::path("/") : fs::path(account_home);
}

fs::path user_cache_dir() { return xdg_folder("XDG_CACHE_HOME", ".cache"); }
fs::path user_data_dir() { return xdg_folder("XDG_DATA_HOME", fs::path(".local") / "share"); }
fs::path web_view_data_dir() { return user_data_dir() / kWebViewFolder; }
fs::path web_view_cache_dir() { return user_cache_dir() / kWebViewFolder; }

OwnFolders OwnFolders::current() {
  return OwnFolders({
      {resolved_or_normal(get_data_dir()), resolved_or_normal(inbox_dir())},
      {resolved_or_normal(web_view_data_dir()), std::nullopt},
      {resolved_or_normal(web_view_cache_dir()), std::nullopt},
  });
}

// The loop reads `folders_`, because the parameter has been moved from by then.
OwnFolders::OwnFolders(std::vector<OwnFolder> folders) : folders_(std::move(folders)) {
  for (const OwnFolder& folder : folders_) {
    Parsed parsed{path_names(folder.path), std::nullopt};
    if (folder.kept) parsed.kept = path_names(*folder.kept);
    parsed_.push_back(std::move(parsed));
  }
}

// A kept folder only lifts the hold of its own entry, so the loop goes on to the others. With /d
// owned and /d/inbox kept, /d/x is held and /d/inbox/a is not, unless another own folder covers
// it.
bool OwnFolders::holds_names(const std::vector<std::string>& names) const {
  for (const Parsed& folder : parsed_) {
    if (!names_within(names, folder.path)) continue;
    if (folder.kept && names_within(names, *folder.kept)) continue;
    return true;
  }
  return false;
}

std::optional<std::vector<std::string>> OwnFolders::kept_in_names(
    const std::vector<std::string>& names) const {
  for (const Parsed& folder : parsed_) {
    // Only the own folder itself matches, not a path below it. A kept folder that another own
    // folder holds is not offered.
    if (folder.kept && names == folder.path && !holds_names(*folder.kept)) return folder.kept;
  }
  return std::nullopt;
}

bool OwnFolders::holds(const fs::path& resolved) const { return holds_names(path_names(resolved)); }

std::optional<fs::path> OwnFolders::kept_in(const fs::path& resolved) const {
  auto kept = kept_in_names(path_names(resolved));
  if (!kept) return std::nullopt;
  return path_of(*kept);
}

// The top is resolved once, here; a link changed later is not noticed by this object.
OwnFoldersInTree::OwnFoldersInTree(OwnFolders own, const fs::path& top)
    : own_(std::move(own)),
      top_(path_names(top)),
      resolved_top_(path_names(resolved_or_normal(top))) {}

// With the top /l resolving to /data, /l/a/b becomes /data/a/b by replacing the leading names.
// This holds only for paths reached below the top without following a link. A path outside the top
// is resolved by itself instead.
std::vector<std::string> OwnFoldersInTree::resolved(const fs::path& path) const {
  Names names = path_names(path);
  if (!names_within(names, top_)) return path_names(resolved_or_normal(path));
  Names out = resolved_top_;
  out.insert(out.end(), names.begin() + static_cast<std::ptrdiff_t>(top_.size()), names.end());
  return out;
}

bool OwnFoldersInTree::holds(const fs::path& path) const {
  return own_.holds_names(resolved(path));
}

std::optional<fs::path> OwnFoldersInTree::kept_in(const fs::path& path) const {
  auto kept = own_.kept_in_names(resolved(path));
  // A kept folder outside the resolved top has no spelling under it. The check also guards the
  // iterator arithmetic below, which skips as many names as the resolved top has.
  if (!kept || !names_within(*kept, resolved_top_)) return std::nullopt;
  // The reverse of resolved(): with /l standing for /data, a kept /data/d/inbox is returned as
  // /l/d/inbox.
  Names under_top = top_;
  under_top.insert(under_top.end(),
                   kept->begin() + static_cast<std::ptrdiff_t>(resolved_top_.size()), kept->end());
  return path_of(under_top);
}

}  // namespace vk
