// Rows an earlier run of the program left unfinished, handed to the workers
// again: interrupted and crashed jobs, waiting retries.
#include <unordered_map>

#include "lib/logging.h"
#include "queue/queue.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";

Result<QueueTask> read_task_row(const Statement& row) {
  QueueTask task;
  std::string local_path;
  std::string* texts[] = {&task.id,          &task.rule_id,     &local_path,
                          &task.target_remote, &task.target_path, &task.operation};
  for (int column = 0; column < 6; ++column) {
    auto text = row.column_text(column);
    if (!text) return fail(std::move(text.error()));
    *texts[column] = std::move(*text);
  }
  task.local_path = std::filesystem::path(local_path);
  auto status = row.column_text(6);
  if (!status) return fail(std::move(status.error()));
  task.status = task_status_from_text(*status).value_or(TaskStatus::Pending);
  auto retry_count = row.column_integer<std::uint32_t>(7);
  auto max_retries = row.column_integer<std::uint32_t>(8);
  auto last_error = row.column_optional_text(9);
  auto created_at = row.column_text(10);
  if (!retry_count) return fail(std::move(retry_count.error()));
  if (!max_retries) return fail(std::move(max_retries.error()));
  if (!last_error) return fail(std::move(last_error.error()));
  if (!created_at) return fail(std::move(created_at.error()));
  task.retry_count = *retry_count;
  task.max_retries = *max_retries;
  task.last_error = std::move(*last_error);
  task.created_at = std::move(*created_at);
  return task;
}

}  // namespace

Result<std::int64_t> reclaim_crashed_tasks(Database& db) {
  auto statement = Statement::prepare(
      db, "UPDATE task_queue SET status = 'pending' WHERE status = 'in_progress'");
  if (!statement) return fail(std::move(statement.error()));
  auto changed = statement->run();
  if (changed && *changed > 0)
    log_warn(kTarget, "{} tareas quedaron en curso tras un cierre inesperado; se reanudan",
             *changed);
  return changed;
}

Result<std::vector<QueueTask>> load_stored_tasks(Database& db) {
  auto rules = load_sync_rules(db);
  if (!rules) return fail(std::move(rules.error()));
  std::unordered_map<std::string, std::string> strategies;
  for (const auto& rule : *rules) strategies.emplace(rule.id, rule.conflict_strategy);

  auto statement = Statement::prepare(
      db,
      "SELECT id, rule_id, local_path, target_remote, target_path, operation, status, "
      "retry_count, max_retries, last_error, created_at FROM task_queue "
      "WHERE status IN ('pending', 'retry_pending') ORDER BY created_at ASC, rowid ASC");
  if (!statement) return fail(std::move(statement.error()));

  std::vector<QueueTask> tasks;
  std::vector<std::string> orphans;
  for (;;) {
    auto step = statement->step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) break;
    auto task = read_task_row(*statement);
    if (!task) {
      log_warn(kTarget, "Tarea almacenada ilegible: {}", task.error());
      continue;
    }
    auto strategy = strategies.find(task->rule_id);
    if (strategy == strategies.end()) {
      orphans.push_back(task->id);
      continue;
    }
    task->conflict_strategy = strategy->second;
    tasks.push_back(std::move(*task));
  }
  statement->reset();
  for (const auto& id : orphans) {
    (void)update_task_status(db, id, "failed",
                             std::string("La regla de esta tarea ya no existe"));
  }
  return tasks;
}

Result<std::size_t> requeue_stored_tasks(
    TaskQueue& queue, Database& db,
    const std::function<std::chrono::seconds(std::uint32_t)>& retry_delay) {
  auto tasks = load_stored_tasks(db);
  if (!tasks) return fail(std::move(tasks.error()));
  for (auto& task : *tasks) {
    std::chrono::milliseconds delay{0};
    if (task.status == TaskStatus::RetryPending)
      delay = retry_delay(task.retry_count == 0 ? 1 : task.retry_count);
    task.status = TaskStatus::Pending;
    queue.enqueue_after(std::move(task), delay);
  }
  if (!tasks->empty())
    log_info(kTarget, "{} tareas almacenadas devueltas a la cola", tasks->size());
  return tasks->size();
}

}  // namespace vk
