// The orchestrator loop: one event at a time, in arrival order, each fully
// handled (index, deletions, tasks stored and queued) before the next.
#include "orchestrator/orchestrator.h"

#include <algorithm>
#include <map>
#include <set>

#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/watch_filter.h"
#include "orchestrator/removals.h"
#include "orchestrator/removed_failures.h"
#include "orchestrator/runs_in_flight.h"
#include "queue/remote_share.h"
#include "rclone/arguments.h"
#include "storage/accessors.h"
#include "storage/file_index.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

// Where the deletions of a removal go: started now, or stored for the next
// start when the program is closing.
using DeletionSink = std::function<void(PendingDeletion)>;

// What the removals of one event are judged against: the folder at the
// rule's path, when it is the one the rule's files were sent from (or the
// rule has sent nothing yet); none otherwise, and nothing is derived.
std::optional<std::int64_t> removal_folder(Orchestrator& orchestrator, const RuleView& rule,
                                           bool settle = false) {
  if (!orchestrator.db) return std::nullopt;
  const FolderLook look = with_db(
      *orchestrator.db, [&](Database& db) { return look_at_rule_folder(db, rule, settle); });
  if (look.verdict != FolderVerdict::Known && look.verdict != FolderVerdict::Fresh)
    return std::nullopt;
  return look.folder.id;
}

// The deletions of a removed file: its copies the record holds, or notes
// a run handed to rclone; none, with nothing logged above DEBUG, for a file
// the rule never sent. While a run that may send the file runs or waits to
// retry, the removal waits for its end instead, and is planned then.
void mirror_path(Orchestrator& orchestrator, const RuleView& rule,
                 const std::filesystem::path& path, std::int64_t folder_id,
                 const DeletionSink& deliver) {
  if (!orchestrator.db) return;
  std::optional<PendingDeletion> waiting;
  std::vector<PlannedDeletion> plan = with_db(*orchestrator.db, [&](Database& db) {
    waiting = deletion_waiting_for_runs(db, rule, path, DeletionKind::File, folder_id);
    return waiting ? std::vector<PlannedDeletion>{}
                   : plan_removal(db, rule, path, DeletionKind::File, folder_id);
  });
  if (waiting) {
    deliver(std::move(*waiting));
    return;
  }
  if (plan.empty())
    log_debug(kTarget, "Nada que eliminar en la nube: {} no se envió desde aquí", lossy_path(path));
  for (PlannedDeletion& planned : plan) deliver(std::move(planned.deletion));
}

void enqueue_path(Orchestrator& orchestrator, const RuleView& rule,
                  const std::filesystem::path& path) {
  // A link would copy what it points at, wherever that is; a FIFO or a
  // device would hold an rclone child (and a worker) for ever.
  if (sync_path_kind(rule.source_path, path) == SyncPathKind::Other) {
    log_debug(kTarget, "Ruta omitida (no es un archivo normal ni una carpeta): {}",
              lossy_path(path));
    return;
  }
  std::vector<QueueTask> tasks;
  if (orchestrator.db) {
    tasks = with_db(*orchestrator.db, [&](Database& db) {
      return resolve_targets(rule.id, rule.source_path, path, rule.targets, rule.strategy,
                             rule.conflict_strategy, &db, rule.disabled_remotes,
                             orchestrator.pool_space.get());
    });
  } else {
    tasks = resolve_targets(rule.id, rule.source_path, path, rule.targets, rule.strategy,
                            rule.conflict_strategy, nullptr, rule.disabled_remotes);
  }
  for (QueueTask& task : tasks) task.filter_preset = rule.filter_preset;

  // A task of a remote whose breaker is open is stored and sent all the
  // same: the workers hold it back until the breaker lets work through.
  const std::string shown = lossy_path(path);
  for (auto& task : tasks) {
    const std::string remote = task.target_remote;
    const std::string target_path = utf8_lossy(task.target_path);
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

// A removed path as the index and the record knew it, read before the
// index forgets it.
struct Removal {
  std::filesystem::path path;
  bool folder = false;
  std::vector<std::string> indexed;  // below the folder, as the index had them
};

Removal look_at_removal(Orchestrator& orchestrator, const OrchestratorEvent& event,
                        const RuleView& rule, const std::filesystem::path& path,
                        std::optional<std::int64_t> folder_id) {
  Removal removal{path, false, {}};
  removal.folder =
      std::find(event.folders.begin(), event.folders.end(), path) != event.folders.end();
  if (orchestrator.db) {
    with_db(*orchestrator.db, [&](Database& db) {
      removal.indexed = file_index_paths_under(db, utf8_lossy(path.native()));
      if (!removal.folder && folder_id) {
        auto below = sent_files_below(db, rule.id, *folder_id, path.native());
        removal.folder = below && !below->empty();
        if (!removal.folder) {
          auto noted = sent_notes_below(db, rule.id, *folder_id, path.native());
          removal.folder = noted && !noted->empty();
        }
      }
    });
  }
  if (!removal.indexed.empty()) removal.folder = true;
  return removal;
}

// The index forgets the path and, for a folder, every file below it.
void forget_removal(Orchestrator& orchestrator, const std::string& rule_id,
                    const Removal& removal) {
  index_event(orchestrator, {rule_id, OrchestratorEventKind::Removed, {removal.path}, {}});
  for (const std::string& file : removal.indexed)
    index_event(orchestrator, {rule_id, OrchestratorEventKind::Removed, {file}, {}});
}

// Under `copy`, `move` and `bisync` a removal only takes the file (or the
// folder's files) out of the record: the cloud copies stay, and a later
// switch to `sync` never deletes them for it.
void forget_sent(Orchestrator& orchestrator, const RuleView& rule, const Removal& removal,
                 std::int64_t folder_id) {
  if (!orchestrator.db) return;
  with_db(*orchestrator.db, [&](Database& db) {
    auto entries = removal.folder ? sent_files_below(db, rule.id, folder_id, removal.path.native())
                                  : sent_files_at(db, rule.id, folder_id, removal.path.native());
    if (!entries) return;
    for (const SentFile& entry : *entries)
      if (removed_for_record(rule.source_path, entry.local_path)) (void)forget_sent_file(db, entry);
    forget_notes_removed(db, rule, removal.path, removal.folder, folder_id);
  });
}

// A removed folder goes from the remote as its files were put there: each
// file the record holds below it is deleted as any removed file is, then
// `rmdirs` of its cloud path takes the folders left empty (nothing the
// rule did not upload). `own_events` are paths removed by events of their
// own; the rule's own folder never goes as a whole.
void mirror_removal(Orchestrator& orchestrator, const RuleView& rule, const Removal& removal,
                    std::int64_t folder_id, const DeletionSink& deliver,
                    const std::vector<std::filesystem::path>& own_events = {}) {
  if (!removal.folder) {
    mirror_path(orchestrator, rule, removal.path, folder_id, deliver);
    return;
  }
  if (relative_target_text(rule.source_path, removal.path).empty()) return;
  if (sync_path_kind(rule.source_path, removal.path) == SyncPathKind::Folder)
    return;  // back already (a link in its place is no folder of the rule's)
  if (!orchestrator.db) return;
  std::optional<PendingDeletion> waiting;
  std::vector<PlannedDeletion> plan = with_db(*orchestrator.db, [&](Database& db) {
    waiting = deletion_waiting_for_runs(db, rule, removal.path, DeletionKind::Folder, folder_id);
    return waiting ? std::vector<PlannedDeletion>{}
                   : plan_removal(db, rule, removal.path, DeletionKind::Folder, folder_id);
  });
  if (waiting) {
    deliver(std::move(*waiting));
    return;
  }
  for (PlannedDeletion& planned : plan) {
    const std::filesystem::path local(planned.deletion.local_path);
    if (planned.deletion.kind == DeletionKind::File &&
        (std::find(own_events.begin(), own_events.end(), local) != own_events.end() ||
         !removed_for_record(rule.source_path, local)))
      continue;
    deliver(std::move(planned.deletion));
  }
}

// Each removed path as the index and the record knew it; the index then
// forgets it.
std::vector<Removal> take_removals(Orchestrator& orchestrator, const OrchestratorEvent& event,
                                   const RuleView& rule,
                                   const std::vector<std::filesystem::path>& gone,
                                   std::optional<std::int64_t> folder_id) {
  std::vector<Removal> removals;
  for (const auto& path : gone) {
    removals.push_back(look_at_removal(orchestrator, event, rule, path, folder_id));
    forget_removal(orchestrator, event.rule_id, removals.back());
  }
  return removals;
}

DeletionSink starting(Orchestrator& orchestrator) {
  return [&orchestrator](PendingDeletion deletion) {
    start_deletion(orchestrator, std::move(deletion));
  };
}

// The removals of an event, against the folder the record knows at the
// rule's path: under `sync` their remote copies go, under the other
// strategies only their entries; their index rows go in any case.
void mirror_paths(Orchestrator& orchestrator, const RuleView& rule, const OrchestratorEvent& event,
                  const std::vector<std::filesystem::path>& gone,
                  std::optional<std::int64_t> folder_id,
                  const std::vector<std::filesystem::path>& own_events = {}) {
  const std::vector<Removal> removals = take_removals(orchestrator, event, rule, gone, folder_id);
  if (!folder_id) return;
  if (orchestrator.db)
    with_db(*orchestrator.db, [&](Database& db) { settle_removed_failures(db, rule, gone); });
  for (const Removal& removal : removals) {
    if (rule.strategy == "sync")
      mirror_removal(orchestrator, rule, removal, *folder_id, starting(orchestrator), own_events);
    else
      forget_sent(orchestrator, rule, removal, *folder_id);
  }
}

void mirror_removed(Orchestrator& orchestrator, const RuleView& rule,
                    const OrchestratorEvent& event) {
  mirror_paths(orchestrator, rule, event, event.paths, removal_folder(orchestrator, rule));
}

// Where a gone file's removal starts: the topmost path on its way below the
// rule's folder that is gone, so that a folder removed meanwhile goes as a
// folder removal does (its files, then `rmdirs`).
std::filesystem::path removal_root(const std::filesystem::path& folder,
                                   const std::filesystem::path& file,
                                   std::map<std::string, bool>& gone_cache) {
  std::filesystem::path at = folder;
  for (const auto& name : file.lexically_relative(folder)) {
    at /= name;
    auto [known, inserted] = gone_cache.try_emplace(at.native(), false);
    if (inserted) known->second = path_is_gone(at);
    if (known->second) return at;
  }
  return file;
}

// What went from the rule's folder while nothing watched it: each file the
// record holds as sent from the folder at the rule's path that is no longer
// there (or no longer a regular file), removed as a removal seen live would
// be (the filter's leavings aside), while the folder still looks like the
// one that sent them (`look_after_unwatched`). Another disk or folder at
// the path derives nothing.
void removals_while_unwatched(Orchestrator& orchestrator, const RuleView& rule) {
  const std::filesystem::path folder(rule.source_path);
  if (!orchestrator.db || !is_folder(folder)) return;
  const UnwatchedLook look =
      with_db(*orchestrator.db, [&](Database& db) { return look_after_unwatched(db, rule); });
  if (look.folder_id == 0) return;
  std::set<std::string> gone(look.removed.begin(), look.removed.end());
  // What runs were sending, their end never recorded, may be at the remote
  // too: those files go as the others do, once the folder is judged the one
  // that sent them.
  if (look.sent_them) {
    const std::vector<std::string> noted = with_db(
        *orchestrator.db, [&](Database& db) { return noted_files_gone(db, rule, look.folder_id); });
    gone.insert(noted.begin(), noted.end());
  }
  if (gone.empty()) return;
  OrchestratorEvent removed{rule.id, OrchestratorEventKind::Removed, {}, {}};
  std::map<std::string, bool> gone_cache;
  for (const auto& path : gone) gone_cache.emplace(path, true);
  std::set<std::string> roots;
  for (const auto& text : gone) {
    const std::filesystem::path path(text);
    const std::filesystem::path root = removal_root(folder, path, gone_cache);
    if (!roots.insert(root.native()).second) continue;
    removed.paths.push_back(root);
    if (root != path) removed.folders.push_back(root);
  }
  log_info(kTarget, "Regla '{}': {} archivos de '{}' ya no están desde la última vez que se vigiló",
           rule.id, gone.size(), lossy_path(folder));
  mirror_paths(orchestrator, rule, removed, removed.paths, look.folder_id);
}

// A path that is gone, or that is now a link, a FIFO or a device (which is
// never sent): for the record, what was sent from it was removed.
bool no_longer_sent(const RuleView& rule, const std::filesystem::path& path) {
  if (!metadata_readable(path)) return true;
  if (sync_path_kind(rule.source_path, path) != SyncPathKind::Other) return false;
  log_debug(kTarget, "Ruta omitida (no es un archivo normal ni una carpeta): {}", lossy_path(path));
  return true;
}

// A watcher's coalesced delivery, told apart as its single events are: a
// path that is there changed, one that is not (or no longer a file or
// folder) was removed.
void handle_watcher_batch(Orchestrator& orchestrator, const RuleView& rule,
                          const OrchestratorEvent& event) {
  std::vector<std::filesystem::path> present;
  std::vector<std::filesystem::path> gone;
  for (const auto& path : event.paths)
    (no_longer_sent(rule, path) ? gone : present).push_back(path);
  if (!present.empty())
    index_event(orchestrator, {event.rule_id, OrchestratorEventKind::Batch, present, {}});
  if (!gone.empty())
    mirror_paths(orchestrator, rule, event, gone, removal_folder(orchestrator, rule), gone);
  for (const auto& path : present) enqueue_path(orchestrator, rule, path);
}

// A watcher's Batch holds changed and removed paths alike; a timer's is the
// rule's folder alone.
std::vector<std::filesystem::path> gone_paths(const RuleView& rule,
                                              const OrchestratorEvent& event) {
  switch (event.kind) {
    case OrchestratorEventKind::Changed:
      return {};
    case OrchestratorEventKind::Removed:
      return event.paths;
    case OrchestratorEventKind::Batch:
      break;
  }
  std::vector<std::filesystem::path> gone;
  for (const auto& path : event.paths) {
    if (path != std::filesystem::path(rule.source_path) && no_longer_sent(rule, path))
      gone.push_back(path);
  }
  return gone;
}

}  // namespace

std::size_t store_removals_left(Orchestrator& orchestrator, const OrchestratorEvent& event,
                                const RuleLookup& lookup) {
  if (event.kind == OrchestratorEventKind::Changed || !orchestrator.db) return 0;
  auto rule = lookup(event.rule_id);
  if (!rule || !rule->enabled) return 0;
  const auto folder_id = removal_folder(orchestrator, *rule);
  const std::vector<Removal> removals =
      take_removals(orchestrator, event, *rule, gone_paths(*rule, event), folder_id);
  if (!folder_id) return 0;
  if (rule->strategy != "sync") {
    for (const Removal& removal : removals) forget_sent(orchestrator, *rule, removal, *folder_id);
    return 0;
  }
  std::size_t stored = 0;
  const DeletionSink store = [&](PendingDeletion deletion) {
    if (with_db(*orchestrator.db, [&](Database& db) { return store_deletion(db, deletion); }))
      ++stored;
  };
  for (const Removal& removal : removals)
    mirror_removal(orchestrator, *rule, removal, *folder_id, store);
  return stored;
}

std::vector<PendingDeletion> removal_deletions(const SharedDbPtr& db, const RuleView& rule,
                                               const std::filesystem::path& path,
                                               DeletionKind kind) {
  std::vector<PendingDeletion> deletions;
  if (!db) return deletions;
  with_db(*db, [&](Database& conn) {
    const auto folder = folder_now(conn, rule.id, rule.source_path);
    if (!folder) return;
    for (PlannedDeletion& planned : plan_removal(conn, rule, path, kind, folder->id))
      deletions.push_back(std::move(planned.deletion));
  });
  return deletions;
}

Orchestrator::Orchestrator(std::shared_ptr<TaskQueue> queue, SharedDbPtr connection,
                           RcloneContext context, unsigned deletion_width)
    : task_queue(std::move(queue)),
      rclone(std::move(context)),
      db(std::move(connection)),
      deletions(std::make_shared<WorkPool>(
          deletion_width,
          [slots = std::max(deletion_width, 1u), share = deletion_share](unsigned running,
                                                                         unsigned of_remote) {
            return remote_share_admits(slots, share->remotes.load(), running, of_remote);
          })),
      spawn_deletion([pool = deletions](DeletionRun run) {
        (void)pool->post(std::move(run.remote), std::move(run.work), std::move(run.ready));
      }) {}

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
  if (event.kind == OrchestratorEventKind::Removed) {
    mirror_removed(orchestrator, *rule, event);
    return;
  }
  // A file replaced by a link or a FIFO: what was sent from it goes as a
  // removal would.
  if (!is_whole_rule_trigger(*rule, event) && event.paths.size() == 1 &&
      metadata_readable(event.paths.front()) && no_longer_sent(*rule, event.paths.front())) {
    mirror_removed(orchestrator, *rule, event);
    return;
  }
  // A rule no watcher follows was not looked at since its last copy.
  if (event.after_unwatched && is_whole_rule_trigger(*rule, event))
    removals_while_unwatched(orchestrator, *rule);
  else if (is_whole_rule_trigger(*rule, event) && !watched_sync_mode(rule->sync_mode) &&
           orchestrator.db)
    with_db(*orchestrator.db, [&](Database& db) { look_before_timed_copy(db, *rule); });
  if (event.after_unwatched && is_whole_rule_trigger(*rule, event) && orchestrator.db)
    with_db(*orchestrator.db, [&](Database& db) { settle_failures_while_unwatched(db, *rule); });
  index_event(orchestrator, event);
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
