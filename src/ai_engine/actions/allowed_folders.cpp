/*
 * Turns path texts into resolved places and decides whether they lie in the folders that file
 * actions may touch. The data folder, its inbox and the rule folders are resolved once into an
 * AllowedFolders value. Each later judgement checks the text, resolves it and compares it with
 * that value, so both sides are in resolved form. No state is kept here, so a rule changed later
 * counts only after the folders are read again.
 */
#include <optional>
#include <system_error>
#include <utility>

#include "ai_engine/actions/actions.h"
#include "lib/app_paths.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "storage/rules.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "zadurivud_ivo::ai_engine::actions";

// The data folder is tested before the roots because a rule may cover it. With data folder /h/d
// and root /h, /h/d/x is refused though /h holds it, while /h/d/inbox/x goes on to the roots.
// `strict` leaves out the inbox and the roots themselves.
bool permitted(const AllowedFolders& allowed, const fs::path& path, bool strict) {
  const fs::path inbox = allowed.data_dir / "inbox";
  if (path_within(path, allowed.data_dir, false) && !path_within(path, inbox, strict)) return false;
  for (const auto& root : allowed.roots) {
    if (path_within(path, root, strict)) return true;
  }
  return false;
}

// The text split as parent folder and last name, trailing separators aside;
// none for a root or an empty text.
std::optional<std::pair<std::string_view, std::string_view>> split_last(std::string_view text) {
  while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
  if (text.empty() || text == "/") return std::nullopt;
  const auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::pair{std::string_view{}, text};
  // For "/a" the slash is at 0 and the parent must stay "/", since an empty text would no longer
  // be absolute. "/a/b//" gives "/a" and "b".
  std::string_view parent = slash == 0 ? text.substr(0, 1) : text.substr(0, slash);
  return std::pair{parent, text.substr(slash + 1)};
}

// Absolute and free of NUL, which would cut the text the system sees short
// of the text checked here.
bool usable(std::string_view path) {
  return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos;
}

}  // namespace

std::chrono::system_clock::time_point system_now() { return std::chrono::system_clock::now(); }

AllowedFolders allowed_folders_from(const fs::path& data_dir,
                                    const std::vector<std::string>& rule_folders) {
  AllowedFolders allowed;
  allowed.data_dir = resolved_path(data_dir).value_or(data_dir.lexically_normal());
  allowed.roots.push_back(resolved_path(data_dir / "inbox").value_or(allowed.data_dir / "inbox"));
  for (const auto& folder : rule_folders) {
    if (!usable(folder)) continue;
    // A rule folder that cannot be resolved is dropped, which only narrows what is allowed.
    if (auto root = resolved_path(folder)) allowed.roots.push_back(std::move(*root));
  }
  return allowed;
}

AllowedFolders read_allowed_folders(Database& db) {
  auto folders = load_enabled_rule_folders(db);
  if (!folders) {
    log_warn(kTarget, "Error leyendo las carpetas de las reglas: {}", folders.error());
    return allowed_folders_from(get_data_dir(), {});
  }
  return allowed_folders_from(get_data_dir(), *folders);
}

std::optional<fs::path> judged_entry(const AllowedFolders& allowed, std::string_view path) {
  if (!usable(path)) return std::nullopt;
  auto split = split_last(path);
  if (!split) return std::nullopt;
  auto [parent, name] = *split;
  if (name == "." || name == "..") return std::nullopt;
  // Only the parent is resolved. Resolving the whole text would follow a link in the last name and
  // judge its target instead.
  auto folder = resolved_path(fs::path(std::string(parent)));
  if (!folder) return std::nullopt;
  fs::path entry = *folder / std::string(name);
  // Moving a folder that holds the data folder would carry the database and
  // the keys away with it, and the next start would begin from nothing.
  if (path_within(allowed.data_dir, entry, false)) return std::nullopt;
  if (!permitted(allowed, entry, true)) return std::nullopt;
  return entry;
}

std::optional<fs::path> judged_folder(const AllowedFolders& allowed, std::string_view path) {
  if (!usable(path)) return std::nullopt;
  auto folder = resolved_path(fs::path(std::string(path)));
  // Not strict, so the inbox or a rule folder itself can be a destination.
  if (!folder || !permitted(allowed, *folder, false)) return std::nullopt;
  return folder;
}

bool entry_allowed(const AllowedFolders& allowed, std::string_view path) {
  return judged_entry(allowed, path).has_value();
}

bool content_allowed(const AllowedFolders& allowed, std::string_view path) {
  if (!usable(path)) return false;
  auto target = resolved_path(fs::path(std::string(path)));
  // Here the last name is followed too: a link inside a root that points outside all of them
  // passes judged_entry but fails here.
  return target && permitted(allowed, *target, true);
}

bool folder_allowed(const AllowedFolders& allowed, std::string_view path) {
  return judged_folder(allowed, path).has_value();
}

}  // namespace vk
