// The event log: WARN and ERROR events are handed to the row writer of
// `event_logs` on one background thread, so that no emitting thread waits
// for the database.

#include <spdlog/details/log_msg.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "lib/logging_internal.h"

namespace vk::logging_detail {
namespace {

constexpr std::chrono::milliseconds kWriterEndGrace{200};

void run_writer(std::shared_ptr<EventLogQueue> queue) {
  std::unique_lock lock(queue->mutex);
  for (;;) {
    queue->has_work.wait(lock, [&] { return queue->stopped || !queue->entries.empty(); });
    if (queue->stopped) return;
    EventLogEntry entry = std::move(queue->entries.front());
    queue->entries.pop_front();
    lock.unlock();
    // Success or failure, nothing more happens here (see EventRowWriter).
    queue->write_row(entry.level, entry.target, entry.message);
    lock.lock();
    ++queue->handled;
    queue->progress.notify_all();
  }
}

// Holds no lock of its own: everything it shares goes through the queue.
class DbLogLayer final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 public:
  explicit DbLogLayer(std::shared_ptr<EventLogQueue> queue) : queue_(std::move(queue)) {
    set_level(spdlog::level::warn);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const char* level = msg.level == spdlog::level::warn  ? "WARN"
                        : msg.level == spdlog::level::err ? "ERROR"
                                                          : nullptr;
    if (level == nullptr) return;
    enqueue_event_log(*queue_,
                      EventLogEntry{
                          .level = level,
                          .target = std::string(msg.logger_name.data(), msg.logger_name.size()),
                          .message = std::string(msg.payload.data(), msg.payload.size()),
                      });
  }

  void flush_() override {}

 private:
  std::shared_ptr<EventLogQueue> queue_;
};

}  // namespace

std::shared_ptr<EventLogQueue> start_event_log_writer(std::size_t capacity,
                                                      EventRowWriter write_row) {
  auto queue = std::make_shared<EventLogQueue>();
  queue->capacity = capacity;
  queue->write_row = std::move(write_row);
  try {
    // The thread keeps the queue alive; shutdown waits for it, bounded, since
    // it may sit in a busy wait.
    queue->writer = OwnedThread([queue](std::stop_token) { run_writer(queue); });
  } catch (const std::system_error&) {
    queue->stopped = true;
  }
  return queue;
}

void enqueue_event_log(EventLogQueue& queue, EventLogEntry entry) {
  std::lock_guard lock(queue.mutex);
  if (queue.stopped || queue.entries.size() >= queue.capacity) {
    ++queue.dropped;
    return;
  }
  queue.entries.push_back(std::move(entry));
  ++queue.accepted;
  queue.has_work.notify_one();
}

bool drain_event_log(EventLogQueue& queue, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(queue.mutex);
  const std::uint64_t target = queue.accepted;
  const auto drained = [&] { return queue.stopped || queue.handled >= target; };
  if (deadline == std::chrono::steady_clock::time_point::max()) {
    queue.progress.wait(lock, drained);
    return true;
  }
  return queue.progress.wait_until(lock, deadline, drained);
}

void stop_event_log_writer(EventLogQueue& queue) {
  std::lock_guard lock(queue.mutex);
  if (queue.stopped) return;
  queue.stopped = true;
  queue.dropped += queue.entries.size();
  queue.entries.clear();
  queue.has_work.notify_all();
  queue.progress.notify_all();
}

void close_event_log_writer(EventLogQueue& queue, StopClock::time_point deadline) {
  drain_event_log(queue, deadline);
  stop_event_log_writer(queue);
  // An idle writer ends at once; one still in a row's busy wait when the
  // drain gave up is let go rather than waited for.
  (void)queue.writer.join_until(std::max(deadline, StopClock::now()) + kWriterEndGrace);
}

std::uint64_t event_log_drops(EventLogQueue& queue) {
  std::lock_guard lock(queue.mutex);
  return queue.dropped;
}

std::shared_ptr<spdlog::sinks::sink> make_db_log_layer(std::shared_ptr<EventLogQueue> queue) {
  return std::make_shared<DbLogLayer>(std::move(queue));
}

}  // namespace vk::logging_detail
