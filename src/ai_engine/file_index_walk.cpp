#include <chrono>
#include <functional>
#include <utility>

#include "ai_engine/file_index.h"
#include "ai_engine/file_index_writer.h"
#include "lib/files.h"
#include "lib/folder_walk.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "storage/rules.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "zadurivud_ivo::ai_engine::indexer";

bool entered(std::string_view name) {
  return !name.starts_with('.') && name != "node_modules" && name != "$RECYCLE.BIN";
}

std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

void walk_folder_groups(const fs::path& folder,
                        const std::function<void(std::vector<fs::path>)>& found) {
  walk_regular_files(folder, entered, found);
}

std::vector<fs::path> walk_folder(const fs::path& folder) {
  std::vector<fs::path> files;
  walk_folder_groups(folder, [&](std::vector<fs::path> group) {
    for (fs::path& file : group) files.push_back(std::move(file));
  });
  return files;
}

namespace {

// The files `walk` finds below `folder`, indexed and counted.
Result<IndexResult> index_walked_files(Database& db, const fs::path& folder, const FileSource& walk,
                                       std::string_view rule_id) {
  const Clock::time_point start = Clock::now();
  if (!is_folder(folder)) {
    return fail(fmt::format("Carpeta no existe o no es directorio: {}", lossy_path(folder)));
  }
  IndexResult result;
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

}  // namespace

Result<IndexResult> index_folder(Database& db, const fs::path& folder, std::string_view rule_id) {
  return index_walked_files(
      db, folder, [&](const auto& found) { walk_folder_groups(folder, found); }, rule_id);
}

Result<IndexResult> index_rule_folder(Database& db, const fs::path& folder,
                                      const WatchFilter& filter, std::string_view rule_id) {
  const FileSource sendable = [&](const auto& found) {
    walk_sendable_files(folder, filter, [&](std::vector<SendableFile> group) {
      std::vector<fs::path> paths;
      paths.reserve(group.size());
      for (SendableFile& file : group) paths.push_back(std::move(file.path));
      found(std::move(paths));
    });
  };
  return index_walked_files(db, folder, sendable, rule_id);
}

Result<IndexResult> rebuild_index(Database& db) {
  const Clock::time_point start = Clock::now();
  if (auto cleared = clear_file_index(db); !cleared) {
    return fail("Error limpiando índice: " + cleared.error());
  }
  auto rules = load_enabled_rule_sources(db);
  if (!rules) return fail("SQL: " + rules.error());
  IndexResult total;
  for (const RuleSource& rule : *rules) {
    const WatchFilter filter{rule.filter_preset, {}};
    if (auto folder = index_rule_folder(db, rule.source_path, filter, rule.rule_id)) {
      total.files_indexed += folder->files_indexed;
      total.files_updated += folder->files_updated;
      total.errors += folder->errors;
    } else {
      log_error(kTarget, "Error indexando carpeta {}: {}", rule.source_path, folder.error());
      ++total.errors;
    }
  }
  total.duration_ms = elapsed_ms(start);
  log_info(kTarget, "Índice reconstruido: {} archivos en {}ms", total.files_indexed,
           total.duration_ms);
  return total;
}

}  // namespace vk
