// The parts of the logging pipeline shared between its own source files, and
// the hooks its tests use to capture output. Nothing outside src/lib/logging*
// and the pipeline's tests includes this.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "lib/logging.h"
#include "lib/owned_thread.h"

namespace spdlog::sinks {
class sink;
}

namespace vk::logging_detail {

inline constexpr std::size_t kEventLogQueueCapacity = 1024;
// How long process exit waits for queued event-log rows; a busy database
// would otherwise hold the exit for its whole busy wait per row.
inline constexpr std::chrono::milliseconds kExitDrainLimit{2000};

// A level name ("trace" … "error", "off", any case); anything else is Info.
LogLevel parse_log_filter(std::string_view text);
// Colours only on a terminal, and there unless NO_COLOR is set to a
// non-empty value: a pipe or a file (a redirected run, a service manager's
// journal) gets plain lines.
bool colours_for(std::FILE* out);

// The standard-output layer: one line per event on `out`, written and
// flushed by the emitting thread.
std::shared_ptr<spdlog::sinks::sink> make_line_sink(std::FILE* out, bool colours);

// One WARN or ERROR event on its way to `event_logs`; owned copies only.
struct EventLogEntry {
  std::string level;  // "WARN" or "ERROR"
  std::string target;
  std::string message;
};

// The bounded hand-over between the emitting threads and the one writer
// thread. The writer holds a reference, so the queue outlives the pipeline
// that created it.
struct EventLogQueue {
  std::mutex mutex;
  std::condition_variable has_work;
  std::condition_variable progress;
  std::deque<EventLogEntry> entries;
  EventRowWriter write_row;
  std::size_t capacity = kEventLogQueueCapacity;
  std::uint64_t accepted = 0;
  std::uint64_t handled = 0;
  std::uint64_t dropped = 0;
  bool stopped = false;
  // Holds the queue in turn; ends after `stopped` is set.
  OwnedThread writer;
};

// Starts the writer thread, which hands each entry to `write_row`. When no
// thread can be started the queue comes back stopped, and every entry
// offered to it counts as dropped.
std::shared_ptr<EventLogQueue> start_event_log_writer(std::size_t capacity,
                                                      EventRowWriter write_row);
// Never waits: a full or stopped queue drops the entry and counts it.
void enqueue_event_log(EventLogQueue& queue, EventLogEntry entry);
// Waits until everything accepted before the call is handled, or until
// `deadline`; true when drained.
bool drain_event_log(EventLogQueue& queue, std::chrono::steady_clock::time_point deadline =
                                               std::chrono::steady_clock::time_point::max());
// Discards what is still queued (counted as dropped) and lets the writer end
// after its current row.
void stop_event_log_writer(EventLogQueue& queue);
// Drains until `deadline`, stops the writer and waits a moment for its end.
void close_event_log_writer(EventLogQueue& queue, StopClock::time_point deadline);
std::uint64_t event_log_drops(EventLogQueue& queue);

// `DbLogLayer`: the event-log output, handing WARN and ERROR events to `queue`.
std::shared_ptr<spdlog::sinks::sink> make_db_log_layer(std::shared_ptr<EventLogQueue> queue);

// Tests only: drops the installed pipeline (stopping its writer), so the next
// events use the pre-install default and `install_logging` works again.
// Later pipelines print to `out` and queue at most `queue_capacity` rows.
void reset_logging_for_test(std::FILE* out, std::size_t queue_capacity = kEventLogQueueCapacity);

}  // namespace vk::logging_detail
