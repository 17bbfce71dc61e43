// Mirrors a local removal on one remote: rclone `deletefile`, outcome logged
// only (no retry). Each deletion is stored while it waits or runs, so that
// one a shutdown cut off, or never got to, runs at the next start.
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "orchestrator/orchestrator.h"
#include "rclone/runner.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

// Runs the deletion and drops its row once it has an outcome. Holds its own
// handles: a run the shutdown let go may outlive the orchestrator.
void run_stored_deletion(const RcloneContext& rclone, const SharedDbPtr& db, std::stop_token stop,
                         const PendingDeletion& deletion) {
  if (!propagate_delete(rclone, deletion.remote_spec, std::move(stop)))
    return;  // cut off: the row stays for the next start
  if (deletion.id == 0 || !db) return;
  auto removed =
      with_db(*db, [&](Database& conn) { return remove_pending_deletion(conn, deletion.id); });
  if (!removed)
    log_warn(kTarget, "Error borrando la eliminación pendiente {}: {}", deletion.id,
             removed.error());
}

}  // namespace

bool propagate_delete(const RcloneContext& rclone, const std::string& remote_spec,
                      std::stop_token stop) {
  if (stop.stop_requested()) return false;
  auto run = run_rclone(rclone.without_password(), {"deletefile", remote_spec}, "");
  const bool done = run && run->success;
  // A run that failed once the program began to close was refused or ended
  // by the shutdown: that says nothing about the remote copy.
  if (!done && stop.stop_requested()) return false;
  if (!run) {
    log_warn(kTarget, "Error ejecutando deletefile: {}", run.error());
  } else if (run->success) {
    log_info(kTarget, "Eliminación propagada: {}", utf8_lossy(remote_spec));
  } else {
    log_warn(kTarget, "Error propagando eliminación: {}", run->stderr);
  }
  return true;
}

void start_deletion(Orchestrator& orchestrator, PendingDeletion deletion) {
  if (deletion.id == 0 && orchestrator.db) {
    auto stored = with_db(*orchestrator.db,
                          [&](Database& db) { return store_pending_deletion(db, deletion); });
    // Unstored, it still runs now; only a shutdown in between would lose it.
    if (stored) {
      deletion.id = *stored;
    } else {
      log_warn(kTarget, "Error guardando la eliminación de {}: {}",
               utf8_lossy(deletion.remote_spec), stored.error());
    }
  }
  orchestrator.spawn_deletion(
      [rclone = orchestrator.rclone, db = orchestrator.db,
       stop = orchestrator.deletion_stop.get_token(),
       deletion = std::move(deletion)] { run_stored_deletion(rclone, db, stop, deletion); });
}

std::size_t resume_pending_deletions(Orchestrator& orchestrator) {
  if (!orchestrator.db) return 0;
  auto [rows, rules] = with_db(*orchestrator.db, [](Database& db) {
    return std::pair{load_pending_deletions(db), load_sync_rules(db)};
  });
  // Unread, the rows stay for a start that can read them.
  if (!rows || !rules) {
    log_warn(kTarget, "Error leyendo eliminaciones pendientes: {}",
             !rows ? rows.error() : rules.error());
    return 0;
  }
  std::size_t resumed = 0;
  for (PendingDeletion& row : *rows) {
    const SyncRule* rule = nullptr;
    for (const SyncRule& candidate : *rules)
      if (candidate.id == row.rule_id) rule = &candidate;
    // Gone with its rule, no longer mirrored, or the file came back while
    // the program was not running: nothing is deleted.
    if (rule == nullptr || rule->strategy != "sync" || metadata_readable(row.local_path)) {
      log_debug(kTarget, "Eliminación pendiente descartada: {}", utf8_lossy(row.remote_spec));
      (void)with_db(*orchestrator.db,
                    [&](Database& db) { return remove_pending_deletion(db, row.id); });
      continue;
    }
    start_deletion(orchestrator, std::move(row));
    ++resumed;
  }
  if (resumed > 0)
    log_info(kTarget, "Eliminaciones pendientes de la ejecución anterior: {}", resumed);
  return resumed;
}

void stop_taking_deletions(Orchestrator& orchestrator) {
  orchestrator.deletion_stop.request_stop();
  orchestrator.deletions->close();
}

}  // namespace vk
