// The explorer's locations, its checked listing and its keyboards.
#include "inbox/telegram_adapter/explorer.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "inbox/telegram_adapter/handler_support.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/text.h"
#include "storage/rules.h"

namespace vk::telegram {

namespace fs = std::filesystem;

namespace {

// The action is serialized straight into the button, without the button store, since the
// explorer's actions carry at most an index or page number. A press therefore makes sense only
// against the session it was drawn from.
InlineButton action_button(std::string label, const CallbackAction& action) {
  return callback_button(std::move(label), serialize_callback_action(action));
}

}  // namespace

// "/a/b" gives "/a", "/a" gives "/", and "/" gives none. A single relative name gives an empty
// path, not none.
std::optional<fs::path> parent_folder(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "/a/b/" is "/a/b"
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

// For log lines: quotes and backslashes inside the path are escaped, so its end stays clear.
std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : lossy_path(path)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

ExplorerRoot inbox_root(const fs::path& inbox) { return {"inbox", "📥 Inbox (Archivos Telegram)", inbox, true}; }

// The inbox is always first and is still offered when the rules cannot be loaded. The order
// matters, because root buttons carry positions in this list.
std::vector<ExplorerRoot> build_explorer_roots(Database& db, const fs::path& inbox) {
  std::vector<ExplorerRoot> roots{inbox_root(inbox)};
  auto rules = load_sync_rules(db);
  if (!rules) return roots;
  for (const SyncRule& rule : *rules) {
    // With the error code, a folder that is gone or unreadable skips its rule instead of throwing.
    std::error_code ec;
    if (!rule.enabled || rule.source_path.empty() || !fs::is_directory(rule.source_path, ec))
      continue;
    roots.push_back({rule.id, "📁 " + rule.name, fs::path(rule.source_path), false});
  }
  return roots;
}

// Two paths that each lie within the other are the same folder. The path is resolved first, so a
// link to a root counts as that root, and one that cannot be resolved is none.
bool is_allowed_root(const AllowedFolders& allowed, const fs::path& path) {
  const auto real = resolved_path(path);
  return real && std::any_of(allowed.roots.begin(), allowed.roots.end(), [&](const fs::path& root) {
           return path_within(*real, root) && path_within(root, *real);
         });
}

// The session changes only at the very end, so every failure leaves the old listing in place.
Result<void> open_directory_checked(ExplorerSession& session, fs::path path,
                                    const AllowedFolders& allowed) {
  log_info(kTarget, "Explorando ruta: {}", quoted_path(path));
  const auto denied = [&]() -> Result<void> {
    log_warn(kTarget, "Acceso denegado a ruta: {}", quoted_path(path));
    return fail("Acceso denegado a esta ruta");
  };
  const auto real = path.is_absolute() ? resolved_path(path) : std::nullopt;
  if (!real || !folder_allowed(allowed, real->native())) return denied();
  // The resolved path holds no links, so opening it without following any reaches the folder that
  // was just checked. The listing reads from this descriptor and does not look the path up again.
  auto opened = open_without_links(*real, O_RDONLY | O_DIRECTORY);
  if (!opened && opened.error() == ELOOP) return denied();  // swapped for a link since
  if (!opened && (opened.error() == ENOENT || opened.error() == ENOTDIR))
    return fail("La ruta no es un directorio");
  DIR* dir = opened ? ::fdopendir(opened->get()) : nullptr;
  if (dir == nullptr) {
    // The reason comes from errno when only fdopendir failed; `opened` then still owns the
    // descriptor and closes it on return.
    const std::string reason = os_error(opened ? errno : opened.error());
    log_error(kTarget, "Error leyendo directorio {}: {}", quoted_path(path), reason);
    return fail(fmt::format("No se pudo leer el directorio: {}", reason));
  }
  (void)opened->release();  // the stream closes it
  std::vector<ExplorerEntry> entries;
  while (const dirent* item = ::readdir(dir)) {
    const std::string_view name = item->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // A link is judged as itself, so a link to a folder is listed as a file and cannot be entered.
    // An entry that vanished since readdir is skipped.
    if (::fstatat(::dirfd(dir), item->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // Built on the path as given, not the resolved one, so entries compare equal to selected paths
    // spelled the same way.
    entries.push_back({utf8_lossy(name), path / item->d_name, S_ISDIR(st.st_mode)});
  }
  ::closedir(dir);
  log_info(kTarget, "Encontrados {} items en {}", entries.size(), quoted_path(path));

  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  // Lowercased once per entry instead of in each comparison.
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode_full_lower(entries[i].name), i);
  // Folders come first, then names without regard to case: "b.txt", "Zeta/" and "A.txt" become
  // "Zeta/", "A.txt", "b.txt".
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
    if (da != db) return da;
    return a.first < b.first;  // std::string compares bytes, shorter prefix first
  });
  std::vector<ExplorerEntry> sorted;
  sorted.reserve(entries.size());
  // Only now may entries be moved from, because the comparison above reads them.
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));

  // Selection and roots are left alone, so marked files stay marked from folder to folder.
  session.current_path = std::move(path);
  session.entries = std::move(sorted);
  session.page = 0;
  return {};
}

std::string explorer_label_name(std::string_view name) {
  if (name.size() <= kExplorerNameMax) return std::string(name);
  return std::string(utf8_prefix(name, kExplorerNameCut)) + "...";
}

InlineKeyboard render_explorer_page(const ExplorerSession& s) {
  const std::size_t count = s.entries.size();
  // Rounds up: with 10 per page, 21 entries would make 3 pages. An empty folder still has one.
  const std::size_t pages = std::max<std::size_t>(1, (count + kExplorerPageSize - 1) / kExplorerPageSize);
  const std::size_t shown = std::min(s.page, pages - 1);
  const std::size_t first = shown * kExplorerPageSize;
  const std::size_t last = std::min(first + kExplorerPageSize, count);

  InlineKeyboard rows;
  // The buttons carry the position in the whole listing, not on the page.
  for (std::size_t i = first; i < last; ++i) {
    const ExplorerEntry& e = s.entries[i];
    const bool marked = std::find(s.selected.begin(), s.selected.end(), e.path) != s.selected.end();
    const std::string_view icon = e.is_dir ? "📁" : marked ? "✅" : "📄";
    const std::string label = fmt::format("{} {}", icon, explorer_label_name(e.name));
    rows.push_back({e.is_dir ? action_button(label, cb::NavEnterDir{i})
                             : action_button(label, cb::ToggleSelect{i})});
  }
  // The "ignore" data marks buttons that only display something.
  if (count == 0) rows.push_back({callback_button("📂 (Carpeta vacía)", "ignore")});
  if (!s.selected.empty())
    rows.push_back({action_button(fmt::format("❌ Quitar {} sel.", s.selected.size()), cb::ClearSelection{}),
                    action_button("⚡ Acciones", cb::ShowActions{})});

  std::vector<InlineButton> nav;
  // At a root and below it the button sends the same NavUp; only the label differs.
  const bool at_root = std::any_of(s.roots.begin(), s.roots.end(),
                                   [&](const ExplorerRoot& r) { return r.path == s.current_path; });
  if (at_root)
    nav.push_back(action_button("↩️ Raíces", cb::NavUp{}));
  else if (parent_folder(s.current_path))
    nav.push_back(action_button("⬆️ Subir", cb::NavUp{}));
  // Counts from `shown`, which is kept in range, and from zero, while the label beside it counts
  // from one.
  if (shown > 0) nav.push_back(action_button("⬅️", cb::SetPage{shown - 1}));
  nav.push_back(callback_button(fmt::format("{}/{}", shown + 1, pages), "ignore"));
  if (shown + 1 < pages) nav.push_back(action_button("➡️", cb::SetPage{shown + 1}));
  rows.push_back(std::move(nav));
  rows.push_back({action_button("❌ Cerrar Explorador", cb::Close{})});
  return rows;
}

InlineKeyboard render_root_selector(const std::vector<ExplorerRoot>& roots) {
  InlineKeyboard rows;
  // Each button carries its position, so the list must keep its order until the press.
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const ExplorerRoot& r = roots[i];
    std::string label = r.is_inbox ? r.label : fmt::format("{}\n   `{}`", r.label, lossy_path(r.path));
    rows.push_back({action_button(std::move(label), cb::SelectRoot{i})});
  }
  rows.push_back({action_button("❌ Cerrar Explorador", cb::Close{})});
  return rows;
}

}  // namespace vk::telegram
