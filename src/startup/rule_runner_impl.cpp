#include "startup/rule_runner_impl.h"

#include <fmt/format.h>

#include "lib/logging.h"
#include "lib/watch_filter.h"
#include "watcher/watcher.h"

namespace vk {

namespace {

// What a running watcher or timer was started from; any change restarts it.
std::string fingerprint_of(const SyncRule& rule) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}\x1f{}", rule.source_path, rule.sync_mode,
                     rule.interval_minutes ? std::to_string(*rule.interval_minutes) : "-",
                     rule.cron_expression.value_or("-"), rule.filter_preset);
}

}  // namespace

LiveRuleRunner::Running LiveRuleRunner::start(const SyncRule& rule, bool at_startup,
                                              std::uint32_t* timers) {
  Running running{fingerprint_of(rule), {}};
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
  for (const SyncRule& rule : enabled_rules) {
    if (!rule.enabled) continue;
    running_.insert_or_assign(rule.id, start(rule, true, &timers));
  }
  return timers;
}

void LiveRuleRunner::apply(const SyncRule& rule) {
  std::lock_guard lock(mutex_);
  auto it = running_.find(rule.id);
  if (rule.enabled && it != running_.end() && it->second.fingerprint == fingerprint_of(rule)) return;
  if (it != running_.end()) running_.erase(it);  // the threads stop and are joined
  if (rule.enabled) running_.insert_or_assign(rule.id, start(rule, false, nullptr));
}

void LiveRuleRunner::stop(std::string_view rule_id) {
  std::lock_guard lock(mutex_);
  if (auto it = running_.find(rule_id); it != running_.end()) running_.erase(it);
}

void LiveRuleRunner::stop_all() {
  std::lock_guard lock(mutex_);
  running_.clear();
}

}  // namespace vk
