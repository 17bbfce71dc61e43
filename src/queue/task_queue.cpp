// The queue handle: row first, then the channel; the pause gate the workers
// wait at; the timer thread that sends delayed tasks without holding a worker.
#include <condition_variable>
#include <map>
#include <mutex>
#include <stop_token>
#include <thread>

#include "lib/logging.h"
#include "queue/queue.h"
#include "storage/accessors.h"
#include "storage/db.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";

}  // namespace

// Both flags are guarded by `mutex`, and every change to them is followed by a notify on
// `changed`. `paused` can go back and forth, while `closed` is never cleared once set.
struct TaskQueue::Gate {
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool paused = false;
  bool closed = false;
};

// Delayed sends, earliest first; tasks due at the same instant keep the
// order in which they were scheduled.
struct TaskQueue::Timer {
  // Guards `due`. The timer thread gives it up while it waits and while it hands a task to the
  // queue.
  std::mutex mutex;
  std::condition_variable_any wake;
  std::multimap<std::chrono::steady_clock::time_point, QueueTask> due;
  std::jthread thread;

  void run(std::stop_token stop, TaskQueue& queue) {
    std::unique_lock lock(mutex);
    while (!stop.stop_requested()) {
      if (due.empty()) {
        // This wait also ends on a stop request with `due` still empty, so the loop starts over
        // instead of reading the first entry.
        wake.wait(lock, stop, [&] { return !due.empty(); });
        continue;
      }
      auto first = due.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        wake.wait_until(lock, stop, first->first, [&] {
          return !due.empty() && due.begin()->first <= std::chrono::steady_clock::now();
        });
        continue;
      }
      // The task is moved out and its entry erased while the lock is held. The lock is then
      // dropped because enqueue() opens the database and sends to the channel, and enqueue_after()
      // callers would otherwise wait for all of that.
      QueueTask task = std::move(first->second);
      due.erase(first);
      lock.unlock();
      // A refusal means the queue closed: the row keeps its stored state and
      // the next start of the program picks it up again.
      if (auto sent = queue.enqueue(std::move(task)); !sent)
        log_debug(kTarget, "Reenvío descartado: {}", sent.error());
      lock.lock();
    }
  }
};

TaskQueue::TaskQueue(std::shared_ptr<TaskChannel> channel, std::filesystem::path db_path)
    : channel_(std::move(channel)),
      db_path_(std::move(db_path)),
      gate_(std::make_unique<Gate>()),
      timer_(std::make_unique<Timer>()) {
  // Started in the body, once `timer_` and the other members exist, because the thread uses them
  // through `this`.
  timer_->thread = std::jthread([this](std::stop_token stop) { timer_->run(stop, *this); });
}

TaskQueue::~TaskQueue() { close(); }

// A paused queue still takes tasks, since the pause only holds those who call
// wait_until_running(). The row is written before the send, so a task the channel refuses can
// still be found in the database.
Result<void> TaskQueue::enqueue(QueueTask task) {
  if (paused()) log_debug(kTarget, "Cola pausada, tarea almacenada para después: {}", task.id);
  if (auto db = open_plain_connection(db_path_)) (void)enqueue_task(*db, task);
  if (auto sent = channel_->send(std::move(task)); !sent)
    return fail(fmt::format("Error al encolar tarea: {}", sent.error()));
  return {};
}

void TaskQueue::enqueue_after(QueueTask task, std::chrono::milliseconds delay) {
  {
    std::lock_guard lock(timer_->mutex);
    // Once the queue is closed the task is dropped without an error. The gate's mutex is taken
    // here inside the timer's, so code holding the gate's mutex must not ask for the timer's.
    if (closed()) return;
    timer_->due.emplace(std::chrono::steady_clock::now() + delay, std::move(task));
  }
  timer_->wake.notify_all();
}

void TaskQueue::set_paused(bool paused) {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->paused = paused;
  }
  gate_->changed.notify_all();
}

bool TaskQueue::paused() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->paused;
}

// Closing outranks the pause: a closed queue returns false at once, even while paused. True only
// describes the moment of the check, as a pause may follow right after.
bool TaskQueue::wait_until_running() const {
  std::unique_lock lock(gate_->mutex);
  gate_->changed.wait(lock, [&] { return !gate_->paused || gate_->closed; });
  return !gate_->closed;
}

// `step` runs under the gate's mutex, so close() cannot slip in between the check and the step.
// For the same reason `step` must not call paused(), closed() or close() on this queue, which
// would lock that mutex twice.
bool TaskQueue::begin_job(const std::function<void()>& step) {
  std::lock_guard lock(gate_->mutex);
  if (gate_->closed) return false;
  step();
  return true;
}

void TaskQueue::close() {
  {
    std::lock_guard lock(gate_->mutex);
    gate_->closed = true;
  }
  gate_->changed.notify_all();
  channel_->close();
  if (timer_->thread.joinable()) {
    timer_->thread.request_stop();
    // A thread cannot join itself, so a call made on the timer thread only requests the stop.
    // After a join the thread is no longer joinable, and a later close() skips this block.
    if (timer_->thread.get_id() != std::this_thread::get_id()) timer_->thread.join();
  }
}

bool TaskQueue::closed() const {
  std::lock_guard lock(gate_->mutex);
  return gate_->closed;
}

std::shared_ptr<TaskQueue> make_task_queue(std::filesystem::path db_path) {
  return std::make_shared<TaskQueue>(std::make_shared<TaskChannel>(kTaskChannelSlots),
                                     std::move(db_path));
}

}  // namespace vk
