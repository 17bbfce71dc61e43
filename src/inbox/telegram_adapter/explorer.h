// The file explorer: the locations it offers, the checked listing of a
// folder into a session, the checked steps on a marked file, and its two
// keyboards.
//
// What the explorer may open, send or delete is what the assistant's file
// actions may touch (`AllowedFolders`): the inbox and the enabled rules'
// folders as they are when the step runs, never the data folder outside its
// inbox (the database, the key of every stored secret, rclone.conf). Every
// path is judged by what it resolves to at that moment, and the step then
// acts at the place it judged, so a folder swapped for a link in between
// cannot carry it elsewhere.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ai_engine/actions/actions.h"
#include "inbox/telegram_adapter/explorer_session.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/resolved_open.h"
#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk::telegram {

inline constexpr std::size_t kExplorerPageSize = 10;
inline constexpr std::size_t kExplorerNameMax = 25;
inline constexpr std::size_t kExplorerNameCut = 22;

inline constexpr std::string_view kSelectorText =
    "📂 *Selector de ubicaciones*\n\nElige una carpeta para explorar:\n\n"
    "📥 Inbox — archivos recibidos de Telegram\n📁 Reglas — carpetas sincronizadas configuradas";

// Why a marked file was left alone, as the answer names it.
inline constexpr std::string_view kOutsideFolders = "ruta fuera de las carpetas sincronizadas";
inline constexpr std::string_view kMarkedLink = "es un enlace, no un archivo";
inline constexpr std::string_view kNotAFile = "no es un archivo normal";

ExplorerRoot inbox_root(const std::filesystem::path& inbox);
// The inbox root (always), then each enabled rule whose folder is a
// directory now, newest rule first. Rules that cannot be loaded leave the
// inbox alone. The caller holds the connection's lock.
std::vector<ExplorerRoot> build_explorer_roots(Database& db, const std::filesystem::path& inbox);

// `path` is, once links are resolved, one of the allowed folders itself.
bool is_allowed_root(const AllowedFolders& allowed, const std::filesystem::path& path);

// A marked file opened for sending: where `path` leads once every link is
// followed (a link in a rule's folder may point anywhere: what is sent is
// judged by where it leads), when that is a regular file inside the allowed
// folders, opened at the place judged. None when nothing is there any more
// or it is a folder (skipped without a word); the error says why the file
// is left alone (kOutsideFolders, kNotAFile, the system's text).
struct MarkedFile {
  OwnedFd fd;
  std::string name;  // the file's own name, as the upload carries it
  std::uint64_t size = 0;
};
Result<std::optional<MarkedFile>> open_marked_file(const AllowedFolders& allowed,
                                                   const std::filesystem::path& path);

// Deletes the marked file `path` when it is a regular file inside the
// allowed folders: its folder is resolved and judged, then opened at that
// place, and the file is looked at and removed by its name within that open
// folder. A link is never followed nor removed (kMarkedLink). True once
// deleted; false when nothing is there any more or it is a folder (skipped
// without a word); the error says why it is left alone (kOutsideFolders,
// kMarkedLink, kNotAFile, the system's text).
Result<bool> delete_marked_file(const AllowedFolders& allowed, const std::filesystem::path& path);

// Lists `path` into the session (folders first, then by full lower-case name,
// page 0) once what it resolves to is an allowed folder or lies in one; the
// listing is read from the folder opened at that place. Errors: "Acceso
// denegado a esta ruta", "La ruta no es un directorio", "No se pudo leer el
// directorio: {}"; the session is then untouched.
Result<void> open_directory_checked(ExplorerSession& session, std::filesystem::path path,
                                    const AllowedFolders& allowed);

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
