// The worker pool: `max_workers` threads, each running the next task the
// dispatcher lets start to its outcome, so no more jobs than that run at
// once; one more thread takes the channel's tasks in. A paused queue starts
// no new job.
#include <algorithm>
#include <exception>
#include <thread>
#include <vector>

#include "lib/logging.h"
#include "queue/dispatch.h"
#include "queue/queue.h"
#include "storage/accessors.h"
#include "storage/db.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";
// One thread per worker: a stored figure far beyond what one machine can
// run in parallel would only exhaust it.
constexpr std::uint32_t kMaxWorkerThreads = 256;

// A task whose row went while it waited (its rule deleted, a factory reset)
// has left the queue; one whose rule went after its row was written (a rule
// deleted while its events were still being handled) leaves with its row.
bool left_the_queue(const TaskQueue& queue, const QueueTask& task) {
  auto db = open_plain_connection(queue.db_path());
  if (!db) return false;
  auto row = load_task_row_state(*db, task.id);
  if (!row) return false;
  if (*row && (*row)->rule_stored) return false;
  if (*row) (void)delete_task(*db, task.id);
  log_debug(kTarget, "Tarea {} ya no está en la cola: se omite", task.id);
  return true;
}

void worker_loop(const std::shared_ptr<TaskQueue>& queue, TaskDispatch& dispatcher,
                 const JobContext& context) {
  while (auto task = dispatcher.take()) {
    if (left_the_queue(*queue, *task)) {
      if (context.space) context.space->release(task->id, false);
      dispatcher.finished(task->id);
      continue;
    }
    // A job's failure must not take the worker (and the program) with it.
    try {
      process_task(*task, context);
    } catch (const std::exception& e) {
      log_error(kTarget, "✗ Error ejecutando tarea {}: {}", task->id, e.what());
      if (auto db = open_plain_connection(queue->db_path()))
        (void)update_task_status(*db, task->id, "failed", std::string(e.what()));
    }
    dispatcher.finished(task->id);
  }
}

}  // namespace

std::uint32_t worker_count(std::uint32_t max_workers) {
  // No permits at all would mean no job ever runs.
  return std::clamp<std::uint32_t>(max_workers, 1, kMaxWorkerThreads);
}

void run_queue_workers(std::shared_ptr<TaskQueue> queue, RcloneContext rclone,
                       WorkerOptions options, std::stop_token stop) {
  std::stop_callback on_stop(stop, [&queue] { queue->close(); });
  const std::uint32_t workers = worker_count(options.max_workers);
  if (workers < options.max_workers)
    log_warn(kTarget, "max_workers {} es demasiado alto; se usan {}", options.max_workers, workers);
  log_info(kTarget, "Workers de la cola iniciados (máx: {})", workers);

  auto breakers = options.breakers ? options.breakers : std::make_shared<CircuitBreakers>();
  TaskDispatch dispatcher(
      queue, breakers, options.remotes_in_use,
      TaskDispatch::Limits{workers, std::max<std::size_t>(1, options.held_per_remote),
                           2 * kTaskChannelSlots});
  // A waiting task that a newer one replaced never runs: what was placed
  // for it is no longer in flight.
  if (options.pool_space)
    dispatcher.on_replaced([space = options.pool_space](const QueueTask& task) {
      space->release(task.id, false);
    });
  JobOutcomeHook on_outcome = [&dispatcher, told = options.on_outcome](const JobOutcome& outcome) {
    dispatcher.record(outcome);
    if (told) told(outcome);
  };
  const JobContext context{queue,
                           std::move(rclone),
                           options.bandwidth_limit,
                           options.retry_delay ? options.retry_delay : retry_delay_secs,
                           options.pool_space,
                           std::move(on_outcome),
                           std::make_shared<SizeOnlyRemotes>(),
                           options.still_fits};
  // A pool task held back by its member's breaker may go to another member.
  if (options.pool_space)
    dispatcher.on_held_in_pool(
        [&context](const QueueTask& task) { return move_held_pool_task(task, context); });
  std::vector<std::jthread> threads;
  threads.reserve(workers + 1);
  for (std::uint32_t i = 0; i < workers; ++i)
    threads.emplace_back(
        [&queue, &dispatcher, &context] { worker_loop(queue, dispatcher, context); });
  dispatcher.run_intake();
  threads.clear();  // joins
}

}  // namespace vk
