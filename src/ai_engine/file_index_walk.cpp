/*
 * Feeds files found on disk into the file index and counts the outcomes. One walk leaves out
 * certain names, another follows a rule's filter, and both go through the same routine, which
 * hands the walk to the batch writer and tallies each reported result. A rebuild calls that
 * routine for the enabled rules in turn and shares one clearing step between the calls, so the old
 * rows are removed a single time and rows written for an earlier rule survive.
 */
#include <chrono>
#include <functional>
#include <optional>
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

// Compares whole names, case included: ".git" and "node_modules" are refused, while
// "node_modules2" and "Node_Modules" pass.
bool entered(std::string_view name) {
  return !name.starts_with('.') && name != "node_modules" && name != "$RECYCLE.BIN";
}

// The steady clock never runs backwards, so the difference cannot be negative and the cast to
// unsigned cannot wrap.
std::uint64_t elapsed_ms(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

}  // namespace

void walk_folder_groups(const fs::path& folder,
                        const std::function<void(std::vector<fs::path>)>& found) {
  walk_regular_files(folder, entered, found);
}

// Keeps the order of the groups and of the files within them, but holds the full list in memory,
// which the grouped form avoids.
std::vector<fs::path> walk_folder(const fs::path& folder) {
  std::vector<fs::path> files;
  walk_folder_groups(folder, [&](std::vector<fs::path> group) {
    for (fs::path& file : group) files.push_back(std::move(file));
  });
  return files;
}

namespace {

// The files `walk` finds below `folder`, indexed and counted. `before`
// runs once the reading has begun, before the first row is written; its
// failure is the result.
Result<IndexResult> index_walked_files(Database& db, const fs::path& folder, const FileSource& walk,
                                       std::string_view rule_id, const BeforeWriting& before = {}) {
  const Clock::time_point start = Clock::now();
  // Checked before the walk is handed over, so a missing folder returns without running `before`;
  // a rebuild then still has its clearing to do.
  if (!is_folder(folder)) {
    return fail(fmt::format("Carpeta no existe o no es directorio: {}", lossy_path(folder)));
  }
  IndexResult result;
  // A file that fails is logged and counted but does not end the run. A successful outcome of true
  // counts as indexed, false as updated.
  const auto counted = [&](const fs::path& path, const Result<bool>& r) {
    if (!r) {
      log_warn(kTarget, "Error indexando {}: {}", lossy_path(path), r.error());
      ++result.errors;
    } else if (*r) {
      ++result.files_indexed;
    } else {
      ++result.files_updated;
    }
  };
  if (auto written = index_found_paths(db, walk, rule_id, counted, before); !written) {
    return fail(std::move(written.error()));
  }
  result.duration_ms = elapsed_ms(start);
  log_info(kTarget,
           "Indexado completado: {} archivos indexados, {} actualizados, {} errores en {}ms",
           result.files_indexed, result.files_updated, result.errors, result.duration_ms);
  return result;
}

// The files a copy of `folder` sends under `filter`, as the walk finds them.
FileSource sendable_paths(const fs::path& folder, const WatchFilter& filter) {
  // Both values are captured by copy because the returned function is called after this one has
  // ended.
  return [folder, filter](const auto& found) {
    walk_sendable_files(folder, filter, [&](std::vector<SendableFile> group) {
      std::vector<fs::path> paths;
      paths.reserve(group.size());
      for (SendableFile& file : group) paths.push_back(std::move(file.path));
      found(std::move(paths));
    });
  };
}

}  // namespace

Result<IndexResult> index_folder(Database& db, const fs::path& folder, std::string_view rule_id) {
  return index_walked_files(
      db, folder, [&](const auto& found) { walk_folder_groups(folder, found); }, rule_id);
}

Result<IndexResult> index_rule_folder(Database& db, const fs::path& folder,
                                      const WatchFilter& filter, std::string_view rule_id) {
  return index_walked_files(db, folder, sendable_paths(folder, filter), rule_id);
}

Result<IndexResult> rebuild_index(Database& db) {
  const Clock::time_point start = Clock::now();
  // Empty until clearing has been tried, then it keeps the outcome, so later calls of `clear`
  // return that result and do not delete rows already rebuilt.
  std::optional<Result<void>> cleared;
  const auto clear = [&]() -> Result<void> {
    if (!cleared) cleared = clear_file_index(db);
    return *cleared;
  };
  const auto clear_failure = [&] { return fail("Error limpiando índice: " + cleared->error()); };
  auto rules = load_enabled_rule_sources(db);
  // The index is emptied even when the rules cannot be loaded, and a clearing failure is reported
  // ahead of the SQL one.
  if (!rules) {
    if (!clear()) return clear_failure();
    return fail("SQL: " + rules.error());
  }
  IndexResult total;
  for (const RuleSource& rule : *rules) {
    const WatchFilter filter{rule.filter_preset, {}};
    // The old rows go while the first rule's first files are read: emptying
    // a large index costs about as much as reading a few thousand files.
    auto folder = index_walked_files(db, rule.source_path, sendable_paths(rule.source_path, filter),
                                     rule.rule_id, clear);
    // Tests `cleared` and not `folder`: a failed clearing ends the rebuild, while a missing folder
    // counts as one error and the next rule goes on.
    if (cleared && !*cleared) return clear_failure();
    if (folder) {
      total.files_indexed += folder->files_indexed;
      total.files_updated += folder->files_updated;
      total.errors += folder->errors;
    } else {
      log_error(kTarget, "Error indexando carpeta {}: {}", rule.source_path, folder.error());
      ++total.errors;
    }
  }
  // Clears here if no rule got that far, for example with no enabled rules or with all their
  // folders missing; otherwise it just returns the kept outcome.
  if (!clear()) return clear_failure();
  total.duration_ms = elapsed_ms(start);
  log_info(kTarget, "Índice reconstruido: {} archivos en {}ms", total.files_indexed,
           total.duration_ms);
  return total;
}

}  // namespace vk
