/*
 * Answers the commands that pause and resume syncing, report status, history and failures, and
 * force a sync. Handlers take what they need from the call context; pausing and forcing are done
 * by two functions outside the anonymous namespace that need only the AppState, so they can run
 * without a command call. The pause flag has its own mutex, the database is reached through
 * with_db, and forced rules go out as events on event_tx.
 */
#include "commands/sync_commands.h"

#include <fmt/format.h>

#include "commands/app_state.h"
#include "lib/logging.h"
#include "network/network.h"
#include "queue/queue.h"
#include "records/app_records.h"
#include "storage/accessors.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";

Answer set_pause(const CallContext& c, bool paused) {
  // The queue may be absent, hence a plain pointer that can be null. The temporaries that own both
  // objects live until the call returns.
  set_sync_paused(*c.require<AppState>(), c.find<TaskQueue>().get(), paused);
  return answer_null();
}

Answer get_app_status(const CallContext& c) {
  auto state = c.require<AppState>();
  bool paused = false;
  {
    // The flag is copied in a scope of its own, so its mutex is already released when the database
    // is used below.
    std::lock_guard lock(state->paused->mutex);
    paused = state->paused->paused;
  }
  // The monitor probes off the window thread; until its first answer the
  // program counts as online.
  bool online = true;
  if (auto monitor = c.find<NetworkMonitor>()) {
    auto status = latest_network_status(*monitor);
    online = !status || *status != NetworkStatus::Offline;
  }
  return with_db(*state->db, [&](Database& db) -> Answer {
    const TaskCounts tasks = count_tasks(db);
    return serialize_app_status(
        make_app_status(tasks.active, tasks.queued, tasks.failed, paused, online));
  });
}

Answer get_transfer_history(const CallContext& c) {
  auto state = c.require<AppState>();
  return with_db(*state->db, [&](Database& db) -> Answer {
    auto history = load_transfer_history(db, 100);
    if (!history) {
      log_error(kTarget, "Error leyendo historial: {}", history.error());
      // A history that cannot be read is logged and shown as an empty list.
      return std::string("[]");
    }
    return serialize_transfer_entries(*history);
  });
}

// What the status' error count counts, read from the same rows.
Answer get_sync_failures(const CallContext& c) {
  auto state = c.require<AppState>();
  return with_db(*state->db, [&](Database& db) -> Answer {
    auto failures = load_unsettled_failures(db);
    if (!failures) {
      log_error(kTarget, "Error leyendo los fallos: {}", failures.error());
      // Unlike the history, a failed read is answered as an error: an empty list would look as if
      // nothing had failed.
      return fail(fmt::format("Error leyendo los fallos: {}", failures.error()));
    }
    return serialize_sync_failures(*failures);
  });
}

Answer force_sync_now(const CallContext& c) {
  auto state = c.require<AppState>();
  if (auto forced = force_sync_rules(*state); !forced) return fail(forced.error());
  return answer_null();
}

}  // namespace

void set_sync_paused(AppState& state, TaskQueue* queue, bool paused) {
  {
    std::lock_guard lock(state.paused->mutex);
    state.paused->paused = paused;
  }
  // The flag also holds back the queue: running jobs finish, new ones wait.
  if (queue != nullptr) queue->set_paused(paused);
  if (paused) {
    log_info(kTarget, "Sincronización global pausada");
  } else {
    log_info(kTarget, "Sincronización global reanudada");
  }
}

Result<void> force_sync_rules(AppState& state) {
  log_info(kTarget, "Forzando sincronización global inmediata");
  auto rules = with_db(*state.db, [](Database& db) { return load_sync_rules(db); });
  if (!rules) return fail(fmt::format("Error leyendo reglas: {}", rules.error()));
  std::size_t kept = 0;
  for (const SyncRule& rule : *rules) {
    if (!rule.enabled) continue;
    // Counted before the send, so the final log gives the enabled rules, not the delivered events:
    // with three rules, one disabled and one whose send fails, it says 2.
    ++kept;
    // The rule's whole source folder is named as the changed path.
    OrchestratorEvent event{rule.id, OrchestratorEventKind::Changed, {rule.source_path}};
    if (auto sent = state.event_tx->send(std::move(event)); sent) {
      log_info(kTarget, "Regla {} forzada a sincronizar enviada al orquestador", rule.name);
    } else {
      // A failed send is only logged and the loop goes on to the next rule; the caller gets an
      // error only when the rules cannot be read.
      log_error(kTarget, "Error enviando evento manual para regla {}: {}", rule.name, sent.error());
    }
  }
  log_info(kTarget, "{} reglas forzadas a sincronizar", kept);
  return {};
}

void register_sync_commands(CommandTable& table) {
  table.add("pause_sync", RunMode::Sync, [](const CallContext& c) { return set_pause(c, true); });
  table.add("resume_sync", RunMode::Sync, [](const CallContext& c) { return set_pause(c, false); });
  table.add("get_app_status", RunMode::Sync, get_app_status);
  table.add("get_transfer_history", RunMode::Sync, get_transfer_history);
  table.add("get_sync_failures", RunMode::Sync, get_sync_failures);
  table.add("force_sync_now", RunMode::Async, force_sync_now);
}

}  // namespace vk
