// The file explorer: the locations it offers, the folders it may open, the
// checked listing of a folder into a session, and its two keyboards.
//
// The data folder holds the database, the key of every stored secret and
// rclone.conf. A rule on a folder above it (the home folder) would expose
// them, so the explorer never opens the data folder or anything under it but
// the inbox, and its file actions skip such paths.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "inbox/telegram_adapter/explorer_session.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk::telegram {

inline constexpr std::size_t kExplorerPageSize = 10;
inline constexpr std::size_t kExplorerNameMax = 25;
inline constexpr std::size_t kExplorerNameCut = 22;

inline constexpr std::string_view kSelectorText =
    "📂 *Selector de ubicaciones*\n\nElige una carpeta para explorar:\n\n"
    "📥 Inbox — archivos recibidos de Telegram\n📁 Reglas — carpetas sincronizadas configuradas";

// What the explorer may open: the inbox, then every enabled rule's source
// folder (existing or not; a disabled rule's folder stays closed), and the
// data folder that stays closed outside its inbox.
struct AllowedRoots {
  std::vector<std::filesystem::path> folders;
  std::filesystem::path data_dir;
  std::filesystem::path inbox_dir;
};

ExplorerRoot inbox_root(const std::filesystem::path& inbox);
// The inbox root (always), then each enabled rule whose folder is a
// directory now, newest rule first. Rules that cannot be loaded leave the
// inbox alone. The caller holds the connection's lock.
std::vector<ExplorerRoot> build_explorer_roots(Database& db, const std::filesystem::path& inbox);
AllowedRoots allowed_roots(Database& db, const std::filesystem::path& inbox,
                           const std::filesystem::path& data_dir);

// `path` lies in the data folder (lexically or once links are resolved) and
// not in its inbox.
bool in_closed_data_folder(const AllowedRoots& allowed, const std::filesystem::path& path);

// `path` is, once links are resolved, one of the allowed folders itself.
bool is_allowed_root(const AllowedRoots& allowed, const std::filesystem::path& path);

// Where `path` leads once every link is followed, when that is a regular
// file at or under an allowed folder (as resolved) and outside the closed
// data folder; none otherwise, a vanished path included. A link in a rule's
// folder may point anywhere: what is sent is judged by where it leads.
std::optional<std::filesystem::path> allowed_regular_file(const AllowedRoots& allowed,
                                                          const std::filesystem::path& path);

// Lists `path` into the session (folders first, then by full lower-case name,
// page 0) once it is at or under an allowed folder. Errors: "Acceso denegado
// a esta ruta", "La ruta no es un directorio", "No se pudo leer el
// directorio: {}"; the session is then untouched.
Result<void> open_directory_checked(ExplorerSession& session, std::filesystem::path path,
                                    const AllowedRoots& allowed);

// The page's entries, the selection row, the navigation row and the close row.
InlineKeyboard render_explorer_page(const ExplorerSession& session);
InlineKeyboard render_root_selector(const std::vector<ExplorerRoot>& roots);

// A name as a button shows it: over 25 bytes, its first 22 (never half a
// character) and "...".
std::string explorer_label_name(std::string_view name);

// The folder above `path` (trailing separators ignored); none for a root
// or an empty path.
std::optional<std::filesystem::path> parent_folder(const std::filesystem::path& path);

// A path as log lines show it: in double quotes, \ and " escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace vk::telegram
