// Files no member of their pool took, placed again once the pool may have
// room for them: at the start, when a member joins, when a member's room
// grows.
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "orchestrator/orchestrator.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator::jbod";

// The rule's pool target that sends the row's path to the row's target path.
const SyncTarget* pool_target_of(const RuleView& rule, const QueueTask& row) {
  const std::string relative = relative_target_text(rule.source_path, row.local_path);
  for (const SyncTarget& target : rule.targets) {
    if (target.jbod_id == row.target_remote &&
        join_target_path(target.remote_path, relative) == row.target_path)
      return &target;
  }
  return nullptr;
}

}  // namespace

std::size_t place_unplaced_tasks(Orchestrator& orchestrator) {
  if (!orchestrator.db) return 0;
  std::vector<QueueTask> placed;
  with_db(*orchestrator.db, [&](Database& db) {
    auto rows = load_unplaced_tasks(db);
    if (!rows) {
      log_warn(kTarget, "Error leyendo tareas sin miembro: {}", rows.error());
      return;
    }
    for (QueueTask& row : rows->tasks) {
      auto read = read_rule_view(db, row.rule_id);
      if (!read || !*read || !(*read)->enabled) continue;
      const RuleView& rule = **read;
      const SyncTarget* target = pool_target_of(rule, row);
      if (target == nullptr) continue;
      if (sync_path_kind(rule.source_path, row.local_path) == SyncPathKind::Missing) {
        log_debug(kTarget, "Tarea sin miembro descartada, el archivo ya no existe: {}",
                  lossy_path(row.local_path));
        (void)delete_task(db, row.id);
        continue;
      }
      QueueTask task = row;
      task.target_pool = *target->jbod_id;
      task.operation = rule.strategy;
      task.conflict_strategy = rule.conflict_strategy;
      task.filter_preset = rule.filter_preset;
      task.rule_folder = rule.source_path;
      task.retry_count = 0;
      task.last_error.reset();
      task.status = TaskStatus::Pending;
      // Placed, the row becomes the task; not, it stays with the newer reason.
      if (place_task_in_pool(db, orchestrator.pool_space.get(), task, rule.disabled_remotes))
        placed.push_back(std::move(task));
    }
  });
  for (QueueTask& task : placed) {
    if (auto queued = orchestrator.task_queue->enqueue(task); !queued)
      log_error(kTarget, "Error encolando tarea: {}", queued.error());
  }
  if (!placed.empty())
    log_info(kTarget, "{} archivos sin miembro con espacio vuelven a la cola de su JBOD",
             placed.size());
  return placed.size();
}

}  // namespace vk
