// What makes sync rules run by themselves: the debounced
// recursive folder watcher on inotify with its restart policy, and the
// interval and daily timers. All of them hand their work to the orchestrator
// as events on its bounded channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/channel.h"
#include "lib/result.h"
#include "lib/watch_filter.h"
#include "orchestrator/event.h"
#include "records/sync_rule.h"

namespace vk {

// ---- the debounced watch ---------------------------------------------------

inline constexpr std::uint64_t kWatcherDebounceMs = 2000;
inline constexpr unsigned kWatcherFailureLimit = 10;
inline constexpr std::chrono::milliseconds kWatcherRetryWait{5000};

// What the watch facility hands the event loop once per debounce interval
// in which something happened: the changed paths, or an error.
struct WatchDelivery {
  std::vector<std::filesystem::path> paths;  // in the order first seen
  std::optional<std::string> error;
  // Set with `error` when the kernel dropped changes: the whole watched
  // folder has to be treated as changed.
  std::optional<std::filesystem::path> rescan;
  // The paths above that last left as directories (removed or moved away).
  std::vector<std::filesystem::path> gone_folders{};
  // The last delivery when the watched folder is no longer at its path
  // (removed, moved away, unmounted, replaced): nothing else is in it.
  bool folder_gone = false;
};
using DeliveryChannel = Channel<WatchDelivery>;

// The failure text of an inotify call that failed with `error_number` on
// `path`; the watch and instance limits get the advice to raise them.
std::string inotify_error_text(int error_number, const std::filesystem::path& path);

// Where an event goes that the orchestrator can no longer take (its channel
// closed: the program is closing), so that its removals are not lost.
using UnsentEvents = std::function<void(OrchestratorEvent)>;

// How a watch ended: stopped (or its facility ended), or its folder went
// away from its path.
enum class WatchEnd { Stopped, FolderGone };

// Turns deliveries into orchestrator events until `deliveries` is closed or
// says the folder is gone: more than 50 unfiltered paths become one Batch,
// fewer become one Changed or Removed each (by whether the path's metadata
// can still be read). A path still there below a folder of the same
// delivery is left to that folder's copy. A send waits while the channel is
// full, until `stop` is requested; an event the closed channel refuses, or
// that waited for room when `stop` came, goes to `unsent`.
WatchEnd watcher_event_loop(DeliveryChannel& deliveries, const WatchFilter& filter,
                            const std::string& rule_id, const EventSender& sender,
                            const UnsentEvents& unsent = {}, std::stop_token stop = {});

// Watches `watch_path` recursively and runs the event loop on the calling
// thread until the watch ends: Stopped when it stopped (`stop` requested:
// the removals it had seen but not handed on are sent first, or, when the
// channel has no room for them, go to `unsent`), FolderGone
// when the folder left its path (removed, moved away, unmounted or
// replaced); failure when the folder cannot be watched or the loop failed.
// The program's own folders inside it are neither watched nor reported.
// `on_watching` runs once the watch is in place, before the first delivery.
Result<WatchEnd> start_watcher(const std::filesystem::path& watch_path, const std::string& rule_id,
                               const WatchFilter& filter, std::uint64_t debounce_ms,
                               const EventSender& sender, std::stop_token stop = {},
                               const std::function<void()>& on_watching = {},
                               const UnsentEvents& unsent = {});

// ---- watcher supervisors ---------------------------------------------------

struct WatcherArgs {
  std::filesystem::path folder;
  std::string rule_id;
  std::string rule_name;  // for the log only
  WatchFilter filter;
  std::uint64_t debounce_ms = kWatcherDebounceMs;
  EventSender sender;
  UnsentEvents unsent;
};

// The arguments every supervisor uses for a rule: its folder, id and
// preset, no custom exclusions, the fixed debounce.
WatcherArgs watcher_args_for_rule(const SyncRule& rule, EventSender sender,
                                  UnsentEvents unsent = {});

// The restart policy, blocking: the start-up variant and the one for a rule
// saved while the program runs ("Watcher dinámico"). They differ only in
// their log texts and targets. `retry_wait` is the pause after a failure.
// Every time the watch is in place the rule also gets one Changed event for
// its whole folder, as a forced sync sends: what changed while nothing
// watched (the program stopped or killed, changes still in the debounce, the
// rule disabled, the folder away) is copied then; rclone moves only what
// differs. A folder that is not at its path when the supervisor starts, or
// that leaves it, is no failure: one WARN line, then a look every
// `retry_wait` until a folder is there (again) to be watched. Failures are
// of a folder that is there but cannot be watched.
void start_watchers_task(const WatcherArgs& args, std::stop_token stop = {},
                         std::chrono::milliseconds retry_wait = kWatcherRetryWait);
void start_rule_watcher(const WatcherArgs& args, std::stop_token stop = {},
                        std::chrono::milliseconds retry_wait = kWatcherRetryWait);

// Each on a thread of its own; destroying the thread stops the watcher.
std::jthread spawn_watchers_task(WatcherArgs args);
std::jthread spawn_rule_watcher(WatcherArgs args);

// ---- scheduler -------------------------------------------------------------

enum class SyncModeKind { Realtime, Interval, Scheduled, Manual };

struct SyncMode {
  SyncModeKind kind = SyncModeKind::Realtime;
  std::uint32_t interval_minutes = 0;  // Interval
  std::string schedule;                // Scheduled: the daily time text
};

inline constexpr std::string_view kDefaultSchedule = "0 0 * * *";
inline constexpr std::uint32_t kDefaultIntervalMinutes = 30;

// Exact, case-sensitive: "manual", "scheduled", "interval"; any other text
// is Realtime. A blank `cron_expression` counts as absent.
SyncMode parse_sync_mode(std::string_view sync_mode, std::optional<std::uint32_t> interval_minutes,
                         const std::optional<std::string>& cron_expression);

struct TimerRule {
  std::string rule_id;
  std::filesystem::path source_path;
  SyncMode mode;
};

std::vector<TimerRule> collect_timer_rules(const std::vector<SyncRule>& rules);

struct DailyTime {
  std::uint32_t hour = 0;
  std::uint32_t minute = 0;
  bool operator==(const DailyTime&) const = default;
};

// "HH:MM" (blanks around, one optional "+" per number), or the daily cron
// form "M H * * *"; none for anything else.
std::optional<DailyTime> parse_daily_time(std::string_view text);

// Seconds from `now` to the next local hour:minute:00 (tomorrow's when that
// is not later than now), at least 1.
std::int64_t next_daily_run_at(std::time_t now, std::uint32_t hour, std::uint32_t minute);
std::int64_t next_daily_run(std::uint32_t hour, std::uint32_t minute);

// Timer loops, blocking until `stop` (which also ends a wait for room in
// the full channel) or a failed send. `minute` is the length of one interval
// minute (shorter only in tests).
void interval_trigger_task(const TimerRule& rule, std::uint32_t minutes, const EventSender& sender,
                           std::stop_token stop,
                           std::chrono::milliseconds minute = std::chrono::minutes(1));
void daily_trigger_task(const TimerRule& rule, DailyTime time, const EventSender& sender,
                        std::stop_token stop);

std::jthread spawn_interval_trigger(const TimerRule& rule, const EventSender& sender);
// None when the rule's time text is invalid (logged).
std::optional<std::jthread> spawn_daily_trigger(const TimerRule& rule, const EventSender& sender);

struct Scheduler {
  std::uint32_t count = 0;  // Interval and Scheduled entries, invalid times included
  std::vector<std::jthread> timers;
};

Scheduler start_scheduler(const std::vector<TimerRule>& rules, const EventSender& sender);

}  // namespace vk
