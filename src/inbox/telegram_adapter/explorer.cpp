// The explorer's locations, its checked listing and its keyboards.
#include "inbox/telegram_adapter/explorer.h"

#include <algorithm>

#include <fmt/format.h>

#include "inbox/telegram_adapter/handler_support.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/text.h"
#include "storage/rules.h"

namespace vk::telegram {

namespace fs = std::filesystem;

namespace {

// "." dropped, each ".." taking the component before it away; a ".." with
// nothing to take stays, and so do the empty names of trailing separators
// (left out here, so "/a/b/" and "/a/b" compare equal).
std::vector<fs::path> lexical_components(const fs::path& path) {
  std::vector<fs::path> out;
  for (const fs::path& part : path) {
    const auto& name = part.native();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!out.empty() && out.back() != ".." && out.back() != out.back().root_directory()) {
        out.pop_back();
        continue;
      }
    }
    out.push_back(part);
  }
  return out;
}

bool has_parent_step(const std::vector<fs::path>& parts) {
  return std::any_of(parts.begin(), parts.end(), [](const fs::path& p) { return p == ".."; });
}

// `folder`'s components, compared exactly, begin `path`'s.
bool component_prefix(const std::vector<fs::path>& folder, const std::vector<fs::path>& path) {
  if (folder.empty() || folder.size() > path.size()) return false;
  return std::equal(folder.begin(), folder.end(), path.begin(),
                    [](const fs::path& a, const fs::path& b) { return a.native() == b.native(); });
}

bool lexically_under(const fs::path& folder, const fs::path& path) {
  if (folder.empty()) return false;
  return component_prefix(lexical_components(folder), lexical_components(path));
}

fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path out = fs::weakly_canonical(path, ec);
  return ec ? path.lexically_normal() : out;
}

InlineButton action_button(std::string label, const CallbackAction& action) {
  return callback_button(std::move(label), serialize_callback_action(action));
}

}  // namespace

std::optional<fs::path> parent_folder(const fs::path& path) {
  fs::path p = path;
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();  // "/a/b/" is "/a/b"
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}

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

std::vector<ExplorerRoot> build_explorer_roots(Database& db, const fs::path& inbox) {
  std::vector<ExplorerRoot> roots{inbox_root(inbox)};
  auto rules = load_sync_rules(db);
  if (!rules) return roots;
  for (const SyncRule& rule : *rules) {
    std::error_code ec;
    if (!rule.enabled || rule.source_path.empty() || !fs::is_directory(rule.source_path, ec))
      continue;
    roots.push_back({rule.id, "📁 " + rule.name, fs::path(rule.source_path), false});
  }
  return roots;
}

AllowedRoots allowed_roots(Database& db, const fs::path& inbox, const fs::path& data_dir) {
  AllowedRoots allowed{{inbox}, data_dir, inbox};
  if (auto folders = load_enabled_rule_folders(db))
    for (const std::string& folder : *folders) allowed.folders.emplace_back(folder);
  return allowed;
}

bool in_closed_data_folder(const AllowedRoots& allowed, const fs::path& path) {
  if (allowed.data_dir.empty()) return false;
  if (lexically_under(allowed.data_dir, path) && !lexically_under(allowed.inbox_dir, path)) return true;
  const fs::path real = resolved(path);
  return lexically_under(resolved(allowed.data_dir), real) &&
         !(allowed.inbox_dir.empty() ? false : lexically_under(resolved(allowed.inbox_dir), real));
}

bool is_allowed_root(const AllowedRoots& allowed, const fs::path& path) {
  if (path.empty() || has_parent_step(lexical_components(path))) return false;
  const std::vector<fs::path> real = lexical_components(resolved(path));
  return std::any_of(allowed.folders.begin(), allowed.folders.end(), [&](const fs::path& folder) {
    if (folder.empty()) return false;
    const std::vector<fs::path> root = lexical_components(resolved(folder));
    return root.size() == real.size() && component_prefix(root, real);
  });
}

std::optional<fs::path> allowed_regular_file(const AllowedRoots& allowed, const fs::path& path) {
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec || !fs::is_regular_file(real, ec) || in_closed_data_folder(allowed, path) ||
      in_closed_data_folder(allowed, real))
    return std::nullopt;
  const bool inside =
      std::any_of(allowed.folders.begin(), allowed.folders.end(), [&](const fs::path& folder) {
        return folder.is_absolute() && lexically_under(resolved(folder), real);
      });
  if (!inside) return std::nullopt;
  return real;
}

Result<void> open_directory_checked(ExplorerSession& session, fs::path path, const AllowedRoots& allowed) {
  log_info(kTarget, "Explorando ruta: {}", quoted_path(path));
  const std::vector<fs::path> parts = lexical_components(path);
  const bool inside =
      !has_parent_step(parts) &&
      std::any_of(allowed.folders.begin(), allowed.folders.end(), [&](const fs::path& folder) {
        return !folder.empty() && component_prefix(lexical_components(folder), parts);
      });
  if (!inside || in_closed_data_folder(allowed, path)) {
    log_warn(kTarget, "Acceso denegado a ruta: {}", quoted_path(path));
    return fail("Acceso denegado a esta ruta");
  }
  std::error_code ec;
  if (!fs::is_directory(path, ec)) return fail("La ruta no es un directorio");

  fs::directory_iterator it(path, ec);
  if (ec) {
    const std::string reason = os_error(ec.value());
    log_error(kTarget, "Error leyendo directorio {}: {}", quoted_path(path), reason);
    return fail(fmt::format("No se pudo leer el directorio: {}", reason));
  }
  std::vector<ExplorerEntry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind_ec;
    const fs::file_status kind = it->symlink_status(kind_ec);
    if (kind_ec) continue;
    entries.push_back({utf8_lossy(it->path().filename().native()), it->path(), fs::is_directory(kind)});
  }
  log_info(kTarget, "Encontrados {} items en {}", entries.size(), quoted_path(path));

  std::vector<std::pair<std::string, std::size_t>> keys;
  keys.reserve(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) keys.emplace_back(unicode_full_lower(entries[i].name), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool da = entries[a.second].is_dir, db = entries[b.second].is_dir;
    if (da != db) return da;
    return a.first < b.first;  // std::string compares bytes, shorter prefix first
  });
  std::vector<ExplorerEntry> sorted;
  sorted.reserve(entries.size());
  for (const auto& key : keys) sorted.push_back(std::move(entries[key.second]));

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
  const std::size_t pages = std::max<std::size_t>(1, (count + kExplorerPageSize - 1) / kExplorerPageSize);
  const std::size_t shown = std::min(s.page, pages - 1);
  const std::size_t first = shown * kExplorerPageSize;
  const std::size_t last = std::min(first + kExplorerPageSize, count);

  InlineKeyboard rows;
  for (std::size_t i = first; i < last; ++i) {
    const ExplorerEntry& e = s.entries[i];
    const bool marked = std::find(s.selected.begin(), s.selected.end(), e.path) != s.selected.end();
    const std::string_view icon = e.is_dir ? "📁" : marked ? "✅" : "📄";
    const std::string label = fmt::format("{} {}", icon, explorer_label_name(e.name));
    rows.push_back({e.is_dir ? action_button(label, cb::NavEnterDir{i})
                             : action_button(label, cb::ToggleSelect{i})});
  }
  if (count == 0) rows.push_back({callback_button("📂 (Carpeta vacía)", "ignore")});
  if (!s.selected.empty())
    rows.push_back({action_button(fmt::format("❌ Quitar {} sel.", s.selected.size()), cb::ClearSelection{}),
                    action_button("⚡ Acciones", cb::ShowActions{})});

  std::vector<InlineButton> nav;
  const bool at_root = std::any_of(s.roots.begin(), s.roots.end(),
                                   [&](const ExplorerRoot& r) { return r.path == s.current_path; });
  if (at_root)
    nav.push_back(action_button("↩️ Raíces", cb::NavUp{}));
  else if (parent_folder(s.current_path))
    nav.push_back(action_button("⬆️ Subir", cb::NavUp{}));
  if (shown > 0) nav.push_back(action_button("⬅️", cb::SetPage{shown - 1}));
  nav.push_back(callback_button(fmt::format("{}/{}", shown + 1, pages), "ignore"));
  if (shown + 1 < pages) nav.push_back(action_button("➡️", cb::SetPage{shown + 1}));
  rows.push_back(std::move(nav));
  rows.push_back({action_button("❌ Cerrar Explorador", cb::Close{})});
  return rows;
}

InlineKeyboard render_root_selector(const std::vector<ExplorerRoot>& roots) {
  InlineKeyboard rows;
  for (std::size_t i = 0; i < roots.size(); ++i) {
    const ExplorerRoot& r = roots[i];
    std::string label = r.is_inbox ? r.label : fmt::format("{}\n   `{}`", r.label, lossy_path(r.path));
    rows.push_back({action_button(std::move(label), cb::SelectRoot{i})});
  }
  rows.push_back({action_button("❌ Cerrar Explorador", cb::Close{})});
  return rows;
}

}  // namespace vk::telegram
