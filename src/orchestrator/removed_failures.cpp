/*
 * Takes failed files that are gone from a rule's folder out of the failures counted for that rule.
 * One entry point starts from paths reported as removed, the other goes through the whole folder;
 * both read the failed paths from the database, keep those that `removed_for_record` confirms and
 * hand them to `settle` in one batch. A failed read only skips the work, so no caller learns of
 * it.
 */
#include "orchestrator/removed_failures.h"

#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "orchestrator/removals.h"
#include "storage/tasks.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

void settle(Database& db, const RuleView& rule, const std::vector<std::string>& gone) {
  if (gone.empty()) return;
  auto settled = vk::settle_removed_failures(db, rule.id, gone);
  if (!settled) {
    log_warn(kTarget,
             "Regla '{}': no se pudieron dar por resueltos los fallos de {} archivos "
             "eliminados: {}",
             rule.id, gone.size(), settled.error());
  } else if (*settled > 0) {
    log_info(kTarget, "Regla '{}': {} fallos de archivos eliminados dejan de contar", rule.id,
             *settled);
  }
}

}  // namespace

void settle_removed_failures(Database& db, const RuleView& rule,
                             const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> gone;
  for (const auto& path : paths) {
    // The rule's folder itself is no removal of its files.
    if (relative_target_text(rule.source_path, path).empty()) continue;
    auto failed = failed_paths_below(db, rule.id, path.native());
    if (!failed) continue;
    for (std::string& file : *failed)
      if (removed_for_record(rule.source_path, file)) gone.push_back(std::move(file));
  }
  settle(db, rule, gone);
}

void settle_failures_while_unwatched(Database& db, const RuleView& rule) {
  const std::filesystem::path folder(rule.source_path);
  if (!is_folder(folder)) return;
  const FolderVerdict verdict = look_at_rule_folder(db, rule, false).verdict;
  // Under any other verdict a file missing here is no proof that the user removed it, so its
  // failure stays.
  if (verdict != FolderVerdict::Known && verdict != FolderVerdict::Fresh) return;
  auto failed = failed_paths_below(db, rule.id, rule.source_path);
  if (!failed) return;
  std::vector<std::string> gone;
  bool one_there = false;
  for (std::string& file : *failed) {
    if (relative_target_text(folder, file).empty()) continue;
    if (removed_for_record(folder, file)) {
      gone.push_back(std::move(file));
    } else {
      one_there = true;
    }
  }
  // For a `Fresh` folder a single failed file still present is the proof that this is the right
  // place. With three failed files, two gone and one there, the two settle; with all three gone,
  // none does.
  if (verdict == FolderVerdict::Fresh && !one_there && !gone.empty()) {
    log_debug(kTarget,
              "Regla '{}': ninguno de sus {} archivos fallidos está en '{}'; sus fallos siguen "
              "contando",
              rule.id, gone.size(), lossy_path(folder));
    return;
  }
  settle(db, rule, gone);
}

}  // namespace vk
