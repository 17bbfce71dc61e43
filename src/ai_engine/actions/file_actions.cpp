#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <system_error>

#include "ai_engine/actions/actions.h"
#include "lib/files.h"
#include "lib/no_replace.h"
#include "lib/path_text.h"
#include "lib/text.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

// Deletion refuses these whatever the folders allowed: compared as lower-case
// text prefixes, the way the user would read them.
constexpr std::string_view kProtectedPrefixes[] = {
    "C:\\Windows", "C:\\Program Files", "C:\\Program Files (x86)", "/usr", "/bin", "/sbin", "/etc",
    "/var",
};

// A key counts only as a JSON string.
std::optional<std::string> text_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Cut at every comma; empty pieces stay.
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto comma = text.find(',');
    pieces.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return pieces;
    text.remove_prefix(comma + 1);
  }
}

// Its metadata can be read, following a link. A text holding a NUL names
// nothing: the system would read it only up to there.
bool exists(std::string_view path) {
  struct stat st {};
  return !path.empty() && path.find('\0') == std::string_view::npos &&
         ::stat(std::string(path).c_str(), &st) == 0;
}

bool is_protected(std::string_view path) {
  const std::string lower = unicode_lower(path);
  for (std::string_view prefix : kProtectedPrefixes) {
    if (lower.starts_with(unicode_lower(prefix))) return true;
  }
  return false;
}

std::string outside_line(std::string_view path) {
  return fmt::format("{}: ruta fuera de las carpetas sincronizadas", path);
}

std::unexpected<std::string> outside(std::string_view path) {
  return fail(fmt::format("Ruta fuera de las carpetas sincronizadas: {}", path));
}

// What the list procedures report: the count and the lines of the entries
// that failed.
struct Tally {
  std::uint32_t count = 0;
  std::vector<std::string> errors;
};

ActionResult result_of(const PendingAction& action, const Tally& tally, std::string done_message,
                       std::string_view verb) {
  ActionResult result;
  result.action_id = action.id;
  result.files_affected = tally.count;
  result.success = tally.errors.empty();
  result.message = tally.errors.empty()
                       ? std::move(done_message)
                       : fmt::format("{} {}, {} error(es): {}", tally.count, verb,
                                     tally.errors.size(), fmt::join(tally.errors, "; "));
  return result;
}

// What stands at a target is never replaced.
constexpr std::string_view kTargetExists = "ya existe en el destino";

std::string error_text(int err) {
  return err == EEXIST ? std::string(kTargetExists) : os_error(err);
}

// A rename that refuses an existing target; nothing copies across volumes,
// so a move to another one fails.
Result<void> rename_one(const std::string& source, const fs::path& target) {
  const NoReplaceRename renamed = rename_without_replacing(source, target);
  if (renamed.error == 0) return {};
  return fail(error_text(renamed.error));
}

// The file a path names (a link followed: its content was judged allowed)
// into a new file at the target; a folder or a FIFO is no file to copy.
Result<void> copy_one(const std::string& source, const fs::path& target) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail(os_error(errno));
  if (S_ISDIR(st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return fail("no es un archivo normal");
  const int in = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return fail(os_error(errno));
  int err = ::fstat(in, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL);
  if (err == 0) err = copy_to_new_file(in, st, target);
  ::close(in);
  if (err == 0) return {};
  return fail(error_text(err));
}

enum class Transfer { Copy, Move };

// One entry of a copy or a move onto its target; the error's text.
Result<void> transfer_one(Transfer kind, const std::string& source, const fs::path& target,
                          const MoveStep* step) {
  if (kind == Transfer::Copy) return copy_one(source, target);
  if (step == nullptr) return rename_one(source, target);
  auto moved = (*step)(source, target);
  if (!moved) return fail(std::move(moved.error()));
  return {};
}

Result<ActionResult> transfer_files(Transfer kind, const PendingAction& action,
                                    const AllowedFolders& allowed, const MoveStep* step = nullptr) {
  auto sources = text_param(action.params, "source_paths");
  if (!sources) return fail("Faltan rutas de origen");
  auto destination = text_param(action.params, "destination");
  if (!destination) return fail("Falta destino");
  if (!folder_allowed(allowed, *destination)) return outside(*destination);
  if (!exists(*destination)) {
    std::error_code ec;
    fs::create_directories(*destination, ec);
    if (ec) return fail(fmt::format("Error creando directorio destino: {}", ec.message()));
  }

  Tally tally;
  for (const auto& [piece, path] : action.listed) {
    if (!exists(path)) continue;
    // A copy reads through a link, so where the link leads is judged too.
    if (!entry_allowed(allowed, path) ||
        (kind == Transfer::Copy && !content_allowed(allowed, path))) {
      tally.errors.push_back(outside_line(piece));
      continue;
    }
    const fs::path target = fs::path(*destination) / last_component(path).value_or("");
    // A link standing at the target that leads out of the allowed folders
    // is told as such (the copy never writes through one anyway).
    if (kind == Transfer::Copy && !folder_allowed(allowed, target.native())) {
      tally.errors.push_back(outside_line(piece));
      continue;
    }
    if (auto done = transfer_one(kind, path, target, step); !done) {
      tally.errors.push_back(fmt::format("{}: {}", piece, done.error()));
      continue;
    }
    ++tally.count;
  }
  if (kind == Transfer::Copy) {
    return result_of(action, tally,
                     fmt::format("{} archivo(s) copiado(s) a {}", tally.count, *destination),
                     "copiado(s)");
  }
  return result_of(action, tally,
                   fmt::format("{} archivo(s) movido(s) a {}", tally.count, *destination),
                   "movido(s)");
}

// A bare name that stays in its folder.
bool valid_new_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The parent of a path as the text it would be renamed within; none when the
// path has no relative part (a root, or an empty text).
std::optional<fs::path> parent_folder(const std::string& path) {
  const fs::path p(path);
  if (p.relative_path().empty()) return std::nullopt;
  std::string text = path;
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text).parent_path();
}

}  // namespace

std::vector<ListedPath> resolve_listed_paths(PendingActionType type, const Json& params) {
  std::vector<ListedPath> listed;
  if (type != PendingActionType::Move && type != PendingActionType::Copy &&
      type != PendingActionType::Delete)
    return listed;
  auto text = text_param(params, type == PendingActionType::Delete ? "paths" : "source_paths");
  if (!text) return listed;
  for (std::string_view piece : split_commas(*text)) {
    std::string path(piece);
    if (path.find('\0') != std::string::npos || path_is_gone(path)) path = std::string(trim(piece));
    listed.push_back({std::string(piece), std::move(path)});
  }
  return listed;
}

Result<ActionResult> copy_files_action(const PendingAction& action, const AllowedFolders& allowed) {
  return transfer_files(Transfer::Copy, action, allowed);
}

Result<ActionResult> move_files_action(const PendingAction& action, const AllowedFolders& allowed) {
  return transfer_files(Transfer::Move, action, allowed);
}

Result<ActionResult> move_files_action(const PendingAction& action, const AllowedFolders& allowed,
                                       const MoveStep& step) {
  return transfer_files(Transfer::Move, action, allowed, &step);
}

Result<ActionResult> delete_files_action(const PendingAction& action,
                                         const AllowedFolders& allowed) {
  auto paths = text_param(action.params, "paths");
  if (!paths) return fail("Faltan rutas");
  Tally tally;
  for (const ListedPath& entry : action.listed) {
    const std::string& path = entry.path;
    if (is_protected(path)) {
      tally.errors.push_back(fmt::format("{}: ruta protegida del sistema", path));
      continue;
    }
    if (!exists(path)) continue;
    if (!entry_allowed(allowed, path)) {
      tally.errors.push_back(outside_line(path));
      continue;
    }
    // One file only: unlink refuses a folder and takes a link as the link.
    if (::unlink(path.c_str()) != 0) {
      tally.errors.push_back(fmt::format("{}: {}", path, os_error(errno)));
      continue;
    }
    ++tally.count;
  }
  return result_of(action, tally, fmt::format("{} archivo(s) eliminado(s)", tally.count),
                   "eliminado(s)");
}

Result<ActionResult> rename_file_action(const PendingAction& action,
                                        const AllowedFolders& allowed) {
  auto source = text_param(action.params, "source");
  if (!source) return fail("Falta ruta de origen");
  auto new_name = text_param(action.params, "new_name");
  if (!new_name) return fail("Falta nuevo nombre");
  auto folder = parent_folder(*source);
  if (!folder) return fail("No se pudo obtener directorio padre");
  if (!valid_new_name(*new_name)) return fail(fmt::format("Nombre no válido: {}", *new_name));
  if (!entry_allowed(allowed, *source)) return outside(*source);
  const fs::path target = *folder / *new_name;
  const NoReplaceRename renamed = rename_without_replacing(*source, target);
  if (renamed.error == EEXIST)
    return fail(fmt::format("Error renombrando: ya existe {}", target.native()));
  if (renamed.error != 0)
    return fail(fmt::format("Error renombrando: {}", os_error(renamed.error)));
  return ActionResult{true, action.id, fmt::format("Renombrado a: {}", *new_name), 1};
}

Result<ActionResult> create_folder_action(const PendingAction& action,
                                          const AllowedFolders& allowed) {
  auto path = text_param(action.params, "path");
  if (!path) return fail("Falta ruta del directorio");
  if (!folder_allowed(allowed, *path)) return outside(*path);
  std::error_code ec;
  fs::create_directories(*path, ec);
  if (ec) return fail(fmt::format("Error creando directorio: {}", ec.message()));
  return ActionResult{true, action.id, fmt::format("Directorio creado: {}", *path), 1};
}

}  // namespace vk
