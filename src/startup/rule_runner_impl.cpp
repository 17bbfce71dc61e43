#include "startup/rule_runner_impl.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>

#include "lib/logging.h"
#include "lib/watch_filter.h"
#include "storage/rule_overlaps.h"
#include "watcher/watcher.h"

namespace vk {

namespace {

// What a running watcher or timer reads of its rule.
std::string fingerprint_of(const SyncRule& rule) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", rule.source_path, rule.sync_mode,
                     rule.interval_minutes ? std::to_string(*rule.interval_minutes) : "-",
                     rule.cron_expression.value_or("-"), rule.filter_preset);
}

// A watcher or timer started from `started` goes on for `rule` only while
// it reads the same and the rule sends where it sent. New targets or cloud
// folders need the restart too: the files already in the folder reach them
// only with the copy a watcher makes at its start (a timer at its next run),
// and the uploads waiting for the old place leave the queue unrun.
bool keeps_running(const SyncRule& started, const SyncRule& rule) {
  return fingerprint_of(started) == fingerprint_of(rule) && !changes_destinations(rule, started);
}

}  // namespace

// Joins the threads told to stop, one after the other, on a thread of its
// own. A watcher may take a moment to end (it hands on the removals it has
// seen); nobody who stopped it waits for that but the program's end.
struct LiveRuleRunner::Reaper {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::jthread> retired;
  std::size_t joining = 0;
  bool closing = false;
  std::thread thread;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return closing || !retired.empty(); });
      if (retired.empty()) return;
      std::jthread next = std::move(retired.front());
      retired.pop_front();
      ++joining;
      lock.unlock();
      next = std::jthread();  // its stop was requested: this joins it
      lock.lock();
      --joining;
      changed.notify_all();
    }
  }
};

LiveRuleRunner::LiveRuleRunner(EventSender sender, UnsentEvents unsent)
    : sender_(std::move(sender)), unsent_(std::move(unsent)), reaper_(std::make_shared<Reaper>()) {
  reaper_->thread = std::thread([reaper = reaper_] { reaper->run(); });
}

LiveRuleRunner::~LiveRuleRunner() { (void)shut_down(StopClock::now() + std::chrono::seconds(5)); }

void LiveRuleRunner::retire(Running running) {
  for (auto& thread : running.threads) thread.request_stop();
  {
    std::lock_guard lock(reaper_->mutex);
    if (!reaper_->closing) {
      for (auto& thread : running.threads) reaper_->retired.push_back(std::move(thread));
    }
  }
  reaper_->changed.notify_all();
  // Only after the program's end: nothing waits for these any more.
  for (auto& thread : running.threads)
    if (thread.joinable()) thread.detach();
}

LiveRuleRunner::Running LiveRuleRunner::start(const SyncRule& rule, bool at_startup,
                                              std::uint32_t* timers) {
  Running running{rule, {}};
  // Its watcher and its copies drop every file below such a folder.
  if (filters_everything_below(WatchFilter{rule.filter_preset, {}}, rule.source_path)) {
    log_warn("zadurivud_ivo",
             "Regla '{}': el filtro '{}' excluye su propia carpeta '{}'; no se sincroniza nada",
             rule.name, rule.filter_preset, rule.source_path);
  }
  const SyncMode mode = parse_sync_mode(rule.sync_mode, rule.interval_minutes, rule.cron_expression);
  if (mode.kind == SyncModeKind::Realtime) {
    WatcherArgs args = watcher_args_for_rule(rule, sender_, unsent_);
    running.threads.push_back(at_startup ? spawn_watchers_task(std::move(args))
                                         : spawn_rule_watcher(std::move(args)));
  } else if (mode.kind == SyncModeKind::Interval || mode.kind == SyncModeKind::Scheduled) {
    Scheduler scheduler = start_scheduler(collect_timer_rules({rule}), sender_);
    if (timers != nullptr) *timers += scheduler.count;
    for (auto& timer : scheduler.timers) running.threads.push_back(std::move(timer));
  }
  return running;
}

std::uint32_t LiveRuleRunner::start_initial(const std::vector<SyncRule>& enabled_rules) {
  std::uint32_t timers = 0;
  std::lock_guard lock(mutex_);
  if (shut_) return 0;
  for (const SyncRule& rule : enabled_rules) {
    if (!rule.enabled) continue;
    running_.insert_or_assign(rule.id, start(rule, true, &timers));
  }
  return timers;
}

void LiveRuleRunner::apply(const SyncRule& rule) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(rule.id);
  if (rule.enabled && it != running_.end() && keeps_running(it->second.started, rule)) return;
  if (it != running_.end()) {
    retire(std::move(it->second));
    running_.erase(it);
  }
  if (rule.enabled && !shut_) running_.insert_or_assign(rule.id, start(rule, false, nullptr));
}

void LiveRuleRunner::stop(std::string_view rule_id) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(rule_id); it != running_.end()) {
    retire(std::move(it->second));
    running_.erase(it);
  }
}

void LiveRuleRunner::stop_all() {
  std::lock_guard lock(mutex_);
  for (auto& [id, running] : running_) retire(std::move(running));
  running_.clear();
}

bool LiveRuleRunner::wait_stopped(StopClock::time_point deadline) {
  std::unique_lock lock(reaper_->mutex);
  return reaper_->changed.wait_until(
      lock, deadline, [&] { return reaper_->retired.empty() && reaper_->joining == 0; });
}

bool LiveRuleRunner::shut_down(StopClock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    shut_ = true;
    for (auto& [id, running] : running_) retire(std::move(running));
    running_.clear();
  }
  const bool ended = wait_stopped(deadline);
  {
    std::lock_guard lock(reaper_->mutex);
    reaper_->closing = true;
  }
  reaper_->changed.notify_all();
  if (reaper_->thread.joinable()) {
    if (ended)
      reaper_->thread.join();
    else
      reaper_->thread.detach();  // it keeps the reaper, and what it still joins, alive
  }
  return ended;
}

}  // namespace vk
