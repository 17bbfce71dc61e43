// The orchestrator loop: one event at a time, in arrival order, each fully
// handled (index, deletions, tasks stored and queued) before the next.
#include "orchestrator/orchestrator.h"

#include <algorithm>

#include "lib/files.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "rclone/arguments.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

// The remotes that hold a target's files: the remote itself, or every
// enabled member of its pool (which member got a given file is not kept).
std::vector<std::string> deletion_remotes(Orchestrator& orchestrator, const SyncTarget& target,
                                          const RuleView& rule) {
  if (!target.jbod_id || !orchestrator.db) return {target.remote_name};
  auto members = with_db(*orchestrator.db,
                         [&](Database& db) { return get_jbod_members(db, *target.jbod_id); });
  if (!members) {
    log_warn(kTarget, "Error propagando eliminación: Error leyendo miembros de JBOD '{}': {}",
             *target.jbod_id, members.error());
    return {};
  }
  std::vector<std::string> remotes;
  for (const auto& member : *members) {
    const auto& disabled = rule.disabled_remotes;
    if (std::find(disabled.begin(), disabled.end(), member.remote_name) == disabled.end())
      remotes.push_back(member.remote_name);
  }
  return remotes;
}

void propagate_removal(Orchestrator& orchestrator, const RuleView& rule,
                       const std::filesystem::path& path) {
  for (PendingDeletion& deletion : removal_deletions(orchestrator, rule, path))
    start_deletion(orchestrator, std::move(deletion));
}

void enqueue_path(Orchestrator& orchestrator, const RuleView& rule,
                  const std::filesystem::path& path) {
  std::vector<QueueTask> tasks;
  if (orchestrator.db) {
    tasks = with_db(*orchestrator.db, [&](Database& db) {
      return resolve_targets(rule.id, rule.source_path, path, rule.targets, rule.strategy,
                             rule.conflict_strategy, &db, rule.disabled_remotes);
    });
  } else {
    tasks = resolve_targets(rule.id, rule.source_path, path, rule.targets, rule.strategy,
                            rule.conflict_strategy, nullptr, rule.disabled_remotes);
  }

  const std::string shown = utf8_lossy(path.native());
  std::lock_guard breakers_lock(orchestrator.breakers_mutex);
  for (auto& task : tasks) {
    auto [entry, created] = orchestrator.breakers.try_emplace(task.target_remote);
    if (created) entry->second = make_circuit_breaker(task.target_remote);
    if (!circuit_breaker_allow(entry->second)) {
      log_warn(kTarget, "Circuit breaker ABIERTO para '{}' — tarea descartada temporalmente",
               task.target_remote);
      continue;
    }
    const std::string remote = task.target_remote;
    const std::string target_path = task.target_path;
    if (auto queued = orchestrator.task_queue->enqueue(std::move(task)); !queued) {
      log_error(kTarget, "Error encolando tarea: {}", queued.error());
    } else {
      log_debug(kTarget, "Encolado: {} → {}:{}", shown, remote, target_path);
    }
  }
}

void index_event(Orchestrator& orchestrator, const OrchestratorEvent& event) {
  if (orchestrator.auto_index && orchestrator.db)
    orchestrator.auto_index(*orchestrator.db, event.rule_id, event);
}

// The timers' form of the whole-rule trigger: the rule's folder alone.
bool is_whole_rule_trigger(const RuleView& rule, const OrchestratorEvent& event) {
  return event.paths.size() == 1 && event.paths.front() == std::filesystem::path(rule.source_path);
}

// A watcher's coalesced delivery, told apart as its single events are: a
// path that is there changed, one that is not was removed.
void handle_watcher_batch(Orchestrator& orchestrator, const RuleView& rule,
                          const OrchestratorEvent& event) {
  std::vector<std::filesystem::path> present;
  std::vector<std::filesystem::path> gone;
  for (const auto& path : event.paths) (metadata_readable(path) ? present : gone).push_back(path);
  if (!present.empty())
    index_event(orchestrator, {event.rule_id, OrchestratorEventKind::Batch, present});
  for (const auto& path : gone)
    index_event(orchestrator, {event.rule_id, OrchestratorEventKind::Removed, {path}});

  if (rule.strategy == "sync") {
    for (const auto& path : gone) propagate_removal(orchestrator, rule, path);
  }
  for (const auto& path : present) enqueue_path(orchestrator, rule, path);
}

}  // namespace

std::vector<PendingDeletion> removal_deletions(Orchestrator& orchestrator, const RuleView& rule,
                                               const std::filesystem::path& path) {
  std::vector<PendingDeletion> deletions;
  const std::string relative = relative_target_text(rule.source_path, path);
  for (const auto& target : rule.targets) {
    const std::string target_path = join_target_path(target.remote_path, relative);
    for (const auto& remote : deletion_remotes(orchestrator, target, rule)) {
      auto spec = remote_spec(remote, target_path);
      if (!spec) {
        log_warn(kTarget, "Error ejecutando deletefile: {}", spec.error());
        continue;
      }
      deletions.push_back(PendingDeletion{0, rule.id, utf8_lossy(path.native()), std::move(*spec)});
    }
  }
  return deletions;
}

Orchestrator::Orchestrator(std::shared_ptr<TaskQueue> queue, SharedDbPtr connection,
                           RcloneContext context, unsigned deletion_width)
    : task_queue(std::move(queue)),
      rclone(std::move(context)),
      db(std::move(connection)),
      deletions(std::make_shared<WorkPool>(deletion_width)),
      spawn_deletion(
          [pool = deletions](std::function<void()> work) { (void)pool->post(std::move(work)); }) {}

void handle_event(Orchestrator& orchestrator, const OrchestratorEvent& event,
                  const RuleLookup& lookup) {
  auto rule = lookup(event.rule_id);
  if (!rule) {
    log_warn(kTarget, "Evento para regla desconocida: {}", event.rule_id);
    return;
  }
  // A disabled rule's watcher or timer may still be running; it syncs nothing.
  if (!rule->enabled) {
    log_info(kTarget, "Evento para regla desactivada ignorado: {}", event.rule_id);
    return;
  }
  if (event.kind == OrchestratorEventKind::Batch && !is_whole_rule_trigger(*rule, event)) {
    handle_watcher_batch(orchestrator, *rule, event);
    return;
  }
  index_event(orchestrator, event);

  if (event.kind == OrchestratorEventKind::Removed) {
    if (rule->strategy == "sync") {
      for (const auto& path : event.paths) propagate_removal(orchestrator, *rule, path);
    }
    return;
  }
  for (const auto& path : event.paths) enqueue_path(orchestrator, *rule, path);
}

void run_orchestrator(Orchestrator& orchestrator, EventChannel& rx, const RuleLookup& lookup,
                      std::stop_token stop) {
  std::stop_callback on_stop(stop, [&rx] { rx.close(); });
  log_info(kTarget, "Orchestrator arrancado — escuchando eventos del Watcher");
  while (auto event = rx.receive()) {
    if (stop.stop_requested()) {
      store_removals_left(orchestrator, *event, lookup);
      while (auto left = rx.receive()) store_removals_left(orchestrator, *left, lookup);
      break;
    }
    try {
      handle_event(orchestrator, *event, lookup);
    } catch (const std::exception& e) {
      log_error(kTarget, "Error procesando evento de la regla {}: {}", event->rule_id, e.what());
    }
  }
  log_info(kTarget, "Orchestrator detenido — canal de eventos cerrado");
}

}  // namespace vk
