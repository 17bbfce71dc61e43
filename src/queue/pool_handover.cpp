// A pool task that cannot go where it was placed goes to another member of
// its pool as a new task: its member does not answer (its breaker holds the
// task back), or it left the pool.
#include "lib/logging.h"
#include "lib/path_text.h"
#include "queue/queue.h"
#include "storage/accessors.h"
#include "storage/db.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator::jbod";

}  // namespace

QueueTask replacement_task(const QueueTask& task) {
  QueueTask next = task;
  next.id = new_task_id();
  next.created_at = task_timestamp_now();
  next.retry_count = 0;
  next.last_error.reset();
  next.status = TaskStatus::Pending;
  return next;
}

std::optional<QueueTask> move_held_pool_task(const QueueTask& task, const JobContext& context) {
  auto db = open_plain_connection(context.queue->db_path());
  if (!db) return std::nullopt;
  PoolSpace* space = context.space.get();
  QueueTask next = replacement_task(task);
  next.refused_members.push_back(task.target_remote);
  PoolRequest request = task_pool_request(*db, next, read_disabled_remotes(*db));
  // Another member would make a second copy in the pool; the file waits
  // for the member that holds it.
  if (request.holder == task.target_remote) return std::nullopt;
  request.settle_on_held = false;
  auto member = place_in_pool(*db, space, request);
  if (!member) {
    log_debug(kTarget, "JBOD '{}': {} sigue esperando a '{}': {}", task.target_pool,
              lossy_path(task.local_path), task.target_remote, member.error());
    return std::nullopt;
  }
  next.target_remote = *member;
  if (auto stored = enqueue_task(*db, next); !stored) {
    if (space != nullptr) space->release(next.id, false);
    log_warn(kTarget, "No se pudo guardar la tarea para '{}': {}", next.target_remote,
             stored.error());
    return std::nullopt;
  }
  (void)delete_task(*db, task.id);
  if (space != nullptr) space->release(task.id, false);
  log_warn(kTarget, "JBOD '{}': '{}' no responde; {} pasa a '{}'", task.target_pool,
           task.target_remote, lossy_path(task.local_path), next.target_remote);
  return next;
}

}  // namespace vk
