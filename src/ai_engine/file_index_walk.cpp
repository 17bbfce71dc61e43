#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <set>
#include <utility>

#include "ai_engine/file_index.h"
#include "ai_engine/file_index_writer.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/own_folders.h"
#include "lib/path_text.h"
#include "storage/rules.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "zadurivud_ivo::ai_engine::indexer";

using DirId = std::pair<dev_t, ino_t>;

bool entered(std::string_view name) {
  return !name.starts_with('.') && name != "node_modules" && name != "$RECYCLE.BIN";
}

// Files found but not yet handed on; handed on in groups of this size, so
// that reading can start long before a large walk ends.
constexpr std::size_t kGroup = 64;

// Links below the walked folder are not followed: what they point at may
// lie anywhere on the disk. The program's own folders are not entered, but
// a kept folder inside one (the inbox) is.
struct Walk {
  const std::function<void(std::vector<fs::path>)>& found;
  OwnFoldersInTree own;
  // The folders on the way down, so that a folder mounted again below
  // itself is not walked round and round.
  std::set<DirId> ancestors;
  std::vector<fs::path> group;

  void add(fs::path file) {
    group.push_back(std::move(file));
    if (group.size() >= kGroup) flush();
  }
  void flush() {
    if (!group.empty()) found(std::exchange(group, {}));
  }

  void into(const fs::path& folder) {
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      fs::path child = folder / name;
      if (entry->d_type == DT_REG) {
        add(std::move(child));
        continue;
      }
      if (entry->d_type == DT_LNK) continue;
      struct stat info {};
      if (::lstat(child.c_str(), &info) != 0) continue;
      if (S_ISREG(info.st_mode)) {
        add(std::move(child));
      } else if (S_ISDIR(info.st_mode) && entered(name)) {
        enter(child, info);
      }
    }
    ::closedir(listing);
  }

  void enter(const fs::path& folder, const struct stat& info) {
    if (own.holds(folder)) {
      if (auto kept = own.kept_in(folder)) enter_kept(*kept);
      return;
    }
    const DirId id{info.st_dev, info.st_ino};
    if (!ancestors.insert(id).second) return;
    into(folder);
    ancestors.erase(id);
  }

  void enter_kept(const fs::path& kept) {
    struct stat info {};
    if (::lstat(kept.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) enter(kept, info);
  }
};

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

void walk_folder_groups(const fs::path& folder,
                        const std::function<void(std::vector<fs::path>)>& found) {
  // The walked folder itself may be a link, and is followed.
  Walk walk{found, OwnFoldersInTree(OwnFolders::current(), folder), {}, {}};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) walk.enter(folder, info);
  walk.flush();
}

std::vector<fs::path> walk_folder(const fs::path& folder) {
  std::vector<fs::path> files;
  walk_folder_groups(folder, [&](std::vector<fs::path> group) {
    for (fs::path& file : group) files.push_back(std::move(file));
  });
  return files;
}

Result<IndexResult> index_folder(Database& db, const fs::path& folder, std::string_view rule_id) {
  const Clock::time_point start = Clock::now();
  if (!is_folder(folder)) {
    return fail(fmt::format("Carpeta no existe o no es directorio: {}", lossy_path(folder)));
  }
  IndexResult result;
  const FileSource walk = [&](const auto& found) { walk_folder_groups(folder, found); };
  index_found_paths(db, walk, rule_id, [&](const fs::path& path, const Result<bool>& r) {
    if (!r) {
      log_warn(kTarget, "Error indexando {}: {}", lossy_path(path), r.error());
      ++result.errors;
    } else if (*r) {
      ++result.files_indexed;
    } else {
      ++result.files_updated;
    }
  });
  result.duration_ms = elapsed_ms(start);
  log_info(kTarget, "Indexado completado: {} archivos indexados, {} actualizados, {} errores en {}ms",
           result.files_indexed, result.files_updated, result.errors, result.duration_ms);
  return result;
}

Result<IndexResult> rebuild_index(Database& db) {
  const Clock::time_point start = Clock::now();
  if (auto cleared = clear_file_index(db); !cleared) {
    return fail("Error limpiando índice: " + cleared.error());
  }
  auto rules = load_enabled_rule_sources(db);
  if (!rules) return fail("SQL: " + rules.error());
  IndexResult total;
  for (const auto& [id, source] : *rules) {
    if (auto folder = index_folder(db, source, id)) {
      total.files_indexed += folder->files_indexed;
      total.files_updated += folder->files_updated;
      total.errors += folder->errors;
    } else {
      log_error(kTarget, "Error indexando carpeta {}: {}", source, folder.error());
      ++total.errors;
    }
  }
  total.duration_ms = elapsed_ms(start);
  log_info(kTarget, "Índice reconstruido: {} archivos en {}ms", total.files_indexed,
           total.duration_ms);
  return total;
}

}  // namespace vk
