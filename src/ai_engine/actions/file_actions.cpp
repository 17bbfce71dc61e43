#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>

#include "ai_engine/actions/actions.h"
#include "lib/files.h"
#include "lib/no_replace.h"
#include "lib/resolved_open.h"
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

// Nothing is at the path (a link counts as something), or the text names
// nothing: empty, or holding a NUL the system would read only up to.
bool names_nothing(std::string_view path) {
  return path.empty() || path.find('\0') != std::string_view::npos ||
         path_is_gone(fs::path(std::string(path)));
}

// Nothing at the name any more, or no folder on its way.
bool gone(int err) { return err == ENOENT || err == ENOTDIR; }

bool is_protected(std::string_view path) {
  const std::string lower = unicode_lower(path);
  for (std::string_view prefix : kProtectedPrefixes) {
    if (lower.starts_with(unicode_lower(prefix))) return true;
  }
  return false;
}

// Why an entry is left alone.
constexpr std::string_view kOutside = "ruta fuera de las carpetas sincronizadas";
constexpr std::string_view kLink = "es un enlace, se deja sin tocar";
constexpr std::string_view kNotAFile = "no es un archivo normal";
// What stands at a target is never replaced.
constexpr std::string_view kTargetExists = "ya existe en el destino";

std::unexpected<std::string> outside(std::string_view path) {
  return fail(fmt::format("Ruta fuera de las carpetas sincronizadas: {}", path));
}

std::unexpected<std::string> left_alone(std::string_view why) { return fail(std::string(why)); }

std::string error_text(int err) {
  if (err == EEXIST) return std::string(kTargetExists);
  if (err == ELOOP) return std::string(kLink);
  return os_error(err);
}

JudgedHook& judged_hook() {
  static JudgedHook hook;
  return hook;
}

void after_judging(const std::string& path) {
  if (const JudgedHook& hook = judged_hook()) hook(path);
}

// What the list procedures report: the count and the lines of the entries
// that failed or were left alone.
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

// An entry as the action reaches it: the folder it was judged in, open, its
// name there, and what stands at that name (not followed).
struct Reached {
  HeldEntry at;
  struct stat st {};
};

// The entry `judged` (what judged_entry made of `path`) reached at the place
// it was judged; none when nothing is there any more (skipped without a
// word), else why it is left alone: a folder on its way is a link now (it
// was swapped since), or the entry is a link itself.
Result<std::optional<Reached>> reach(const std::string& path, const fs::path& judged) {
  after_judging(path);
  auto held = hold_entry(judged);
  if (!held && held.error() == ELOOP) return left_alone(kOutside);
  if (!held && gone(held.error())) return std::nullopt;
  if (!held) return fail(os_error(held.error()));
  Reached reached{std::move(*held)};
  if (::fstatat(reached.at.folder.get(), reached.at.name.c_str(), &reached.st,
                AT_SYMLINK_NOFOLLOW) != 0) {
    if (gone(errno)) return std::nullopt;
    return fail(os_error(errno));
  }
  if (S_ISLNK(reached.st.st_mode)) return left_alone(kLink);
  return std::optional<Reached>(std::move(reached));
}

// A listed path judged and reached; one outside that names nothing is
// skipped as a missing one is.
Result<std::optional<Reached>> reach_listed(const AllowedFolders& allowed,
                                            const std::string& path) {
  auto judged = judged_entry(allowed, path);
  if (!judged) {
    if (names_nothing(path)) return std::nullopt;
    return left_alone(kOutside);
  }
  return reach(path, *judged);
}

// The folder a copy or a move puts its entries in, judged, then opened at the
// place judged, its missing folders made there.
Result<OwnedFd> destination_folder(const AllowedFolders& allowed, const std::string& destination) {
  auto judged = judged_folder(allowed, destination);
  if (!judged) return outside(destination);
  after_judging(destination);
  auto folder = make_folder_without_links(*judged);
  if (folder) return std::move(*folder);
  if (folder.error() == ELOOP) return outside(destination);
  return fail(fmt::format("Error creando directorio destino: {}", os_error(folder.error())));
}

// The regular file reached into a new file of the same name in `to_folder`;
// a folder or a FIFO is no file to copy.
Result<void> copy_one(const Reached& source, int to_folder) {
  if (S_ISDIR(source.st.st_mode)) return fail(os_error(EISDIR));
  if (!S_ISREG(source.st.st_mode)) return left_alone(kNotAFile);
  const OwnedFd in(::openat(source.at.folder.get(), source.at.name.c_str(),
                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (in.get() < 0) return fail(error_text(errno));
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return fail(os_error(errno));
  if (!S_ISREG(st.st_mode)) return left_alone(kNotAFile);
  const int err = copy_to_new_file(in.get(), st, to_folder, source.at.name);
  if (err == 0) return {};
  return fail(error_text(err));
}

// The entry reached renamed into `to_folder` under its own name, refusing an
// existing one; nothing copies across volumes, so a move to another one
// fails. `step`, when given, takes the rename's place.
Result<void> move_one(const Reached& source, int to_folder, const MoveStep* step) {
  const int from_folder = source.at.folder.get();
  const std::string& name = source.at.name;
  if (step != nullptr) {
    auto moved = (*step)(from_folder, name, to_folder, name);
    if (!moved) return fail(std::move(moved.error()));
    return {};
  }
  const NoReplaceRename renamed = rename_without_replacing(from_folder, name, to_folder, name);
  if (renamed.error == 0) return {};
  return fail(error_text(renamed.error));
}

enum class Transfer { Copy, Move };

Result<void> transfer_one(Transfer kind, const Reached& source, int to_folder,
                          const MoveStep* step) {
  if (kind == Transfer::Copy) return copy_one(source, to_folder);
  return move_one(source, to_folder, step);
}

Result<ActionResult> transfer_files(Transfer kind, const PendingAction& action,
                                    const AllowedFolders& allowed, const MoveStep* step = nullptr) {
  auto sources = text_param(action.params, "source_paths");
  if (!sources) return fail("Faltan rutas de origen");
  auto destination = text_param(action.params, "destination");
  if (!destination) return fail("Falta destino");
  auto folder = destination_folder(allowed, *destination);
  if (!folder) return fail(std::move(folder.error()));

  Tally tally;
  for (const auto& [piece, path] : action.listed) {
    auto source = reach_listed(allowed, path);
    if (source && !*source) continue;
    Result<void> done = source ? transfer_one(kind, **source, folder->get(), step)
                               : Result<void>(fail(std::move(source.error())));
    if (!done) {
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
    auto reached = reach_listed(allowed, path);
    if (!reached) {
      tally.errors.push_back(fmt::format("{}: {}", path, reached.error()));
      continue;
    }
    if (!*reached) continue;
    // One file only, by its name in the folder judged: unlinkat refuses a
    // folder, and a link put at the name since the look goes as the link,
    // never followed.
    const HeldEntry& at = (*reached)->at;
    if (::unlinkat(at.folder.get(), at.name.c_str(), 0) != 0) {
      if (gone(errno)) continue;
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
  auto judged = judged_entry(allowed, *source);
  if (!judged) return outside(*source);
  auto reached = reach(*source, *judged);
  if (!reached && reached.error() == kOutside) return outside(*source);
  if (!reached) return fail(fmt::format("Error renombrando: {}", reached.error()));
  if (!*reached) return fail(fmt::format("Error renombrando: {}", os_error(ENOENT)));
  const HeldEntry& at = (*reached)->at;
  const NoReplaceRename renamed =
      rename_without_replacing(at.folder.get(), at.name, at.folder.get(), *new_name);
  const fs::path target = *folder / *new_name;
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
  auto judged = judged_folder(allowed, *path);
  if (!judged) return outside(*path);
  after_judging(*path);
  auto made = make_folder_without_links(*judged);
  if (!made && made.error() == ELOOP) return outside(*path);
  if (!made) return fail(fmt::format("Error creando directorio: {}", os_error(made.error())));
  return ActionResult{true, action.id, fmt::format("Directorio creado: {}", *path), 1};
}

void set_judged_hook(JudgedHook hook) { judged_hook() = std::move(hook); }

}  // namespace vk
