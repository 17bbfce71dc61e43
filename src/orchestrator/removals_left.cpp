// The removals a shutdown would otherwise lose: those still in the event
// channel, and those a watcher had seen but not handed on. They become
// stored deletions, which the next start runs.
#include "lib/files.h"
#include "lib/logging.h"
#include "orchestrator/orchestrator.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

// A watcher's Batch holds changed and removed paths alike; a timer's is the
// rule's folder alone.
std::vector<std::filesystem::path> gone_paths(const RuleView& rule,
                                              const OrchestratorEvent& event) {
  switch (event.kind) {
    case OrchestratorEventKind::Changed:
      return {};
    case OrchestratorEventKind::Removed:
      return event.paths;
    case OrchestratorEventKind::Batch:
      break;
  }
  std::vector<std::filesystem::path> gone;
  for (const auto& path : event.paths) {
    if (path != std::filesystem::path(rule.source_path) && !metadata_readable(path))
      gone.push_back(path);
  }
  return gone;
}

}  // namespace

std::size_t store_removals_left(Orchestrator& orchestrator, const OrchestratorEvent& event,
                                const RuleLookup& lookup) {
  if (event.kind == OrchestratorEventKind::Changed || !orchestrator.db) return 0;
  auto rule = lookup(event.rule_id);
  if (!rule || !rule->enabled) return 0;
  std::size_t stored = 0;
  for (const auto& path : gone_paths(*rule, event)) {
    if (orchestrator.auto_index)
      orchestrator.auto_index(*orchestrator.db, event.rule_id,
                              {event.rule_id, OrchestratorEventKind::Removed, {path}});
    if (rule->strategy != "sync") continue;
    for (const PendingDeletion& deletion : removal_deletions(orchestrator, *rule, path)) {
      auto row = with_db(*orchestrator.db,
                         [&](Database& db) { return store_pending_deletion(db, deletion); });
      if (row) {
        ++stored;
      } else {
        log_warn(kTarget, "Error guardando la eliminación de {}: {}", deletion.remote_spec,
                 row.error());
      }
    }
  }
  return stored;
}

}  // namespace vk
