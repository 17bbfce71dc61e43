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
