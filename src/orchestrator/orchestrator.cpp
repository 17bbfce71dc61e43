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
#include "queue/remote_share.h"
#include "rclone/arguments.h"
#include "storage/accessors.h"
#include "storage/file_index.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

// The remotes that hold a target's copy of `path`: the remote itself; for a
// pool, the member of the file's last upload, else (not known, or a folder,
// whose files may lie on several) every enabled member.
std::vector<std::string> deletion_remotes(const SharedDbPtr& db, const SyncTarget& target,
                                          const RuleView& rule, const std::filesystem::path& path,
                                          DeletionKind kind) {
  if (!target.jbod_id || !db) return {target.remote_name};
  std::optional<std::string> holder;
  auto members = with_db(*db, [&](Database& conn) -> Result<std::vector<JbodMemberRow>> {
    auto rows = get_jbod_members(conn, *target.jbod_id);
    if (rows && kind == DeletionKind::File)
      if (auto holding = pool_holder(conn, *target.jbod_id, path, rule.source_path))
        holder = std::move(holding->member);
    return rows;
  });
  if (!members) {
    log_warn(kTarget, "Error propagando eliminación: Error leyendo miembros de JBOD '{}': {}",
             *target.jbod_id, members.error());
    return {};
  }
  const auto& disabled = rule.disabled_remotes;
  const auto enabled = [&](const std::string& remote) {
    return std::find(disabled.begin(), disabled.end(), remote) == disabled.end();
  };
  if (holder) {
    if (enabled(*holder)) return {*holder};
    return {};
  }
  std::vector<std::string> remotes;
  for (const auto& member : *members)
    if (enabled(member.remote_name)) remotes.push_back(member.remote_name);
  return remotes;
}

// Where the deletions of a removal go: started now, or stored for the next
// start when the program is closing.
using DeletionSink = std::function<void(PendingDeletion)>;

void mirror_path(Orchestrator& orchestrator, const RuleView& rule,
                 const std::filesystem::path& path, const DeletionSink& deliver) {
  for (PendingDeletion& deletion : removal_deletions(orchestrator.db, rule, path))
    deliver(std::move(deletion));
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

// A removed path as the index knew it, read before the index forgets it.
struct Removal {
  std::filesystem::path path;
  bool folder = false;
  std::vector<std::string> files;  // below the folder, as the index had them
};

Removal look_at_removal(Orchestrator& orchestrator, const OrchestratorEvent& event,
                        const std::filesystem::path& path) {
  Removal removal{path, false, {}};
  removal.folder =
      std::find(event.folders.begin(), event.folders.end(), path) != event.folders.end();
  if (orchestrator.db) {
    removal.files = with_db(*orchestrator.db, [&](Database& db) {
      return file_index_paths_under(db, utf8_lossy(path.native()));
    });
  }
  if (!removal.files.empty()) removal.folder = true;
  return removal;
}

// The index forgets the path and, for a folder, every file below it.
void forget_removal(Orchestrator& orchestrator, const std::string& rule_id,
                    const Removal& removal) {
  index_event(orchestrator, {rule_id, OrchestratorEventKind::Removed, {removal.path}, {}});
  for (const std::string& file : removal.files)
    index_event(orchestrator, {rule_id, OrchestratorEventKind::Removed, {file}, {}});
}

// A removed folder goes from the remote as its files were put there: each
// file the index knew below it is deleted as any removed file is, then
// `rmdirs` of its target path takes the folders left empty (nothing the
// rule did not upload). `own_events` are paths removed by events of their
// own; the rule's own folder never goes as a whole.
void mirror_removal(Orchestrator& orchestrator, const RuleView& rule, const Removal& removal,
                    const DeletionSink& deliver,
                    const std::vector<std::filesystem::path>& own_events = {}) {
  if (!removal.folder) {
    mirror_path(orchestrator, rule, removal.path, deliver);
    return;
  }
  if (relative_target_text(rule.source_path, removal.path).empty()) return;
  if (metadata_readable(removal.path)) return;  // back already
  for (const std::string& file : removal.files) {
    if (std::find(own_events.begin(), own_events.end(), std::filesystem::path(file)) ==
        own_events.end())
      mirror_path(orchestrator, rule, file, deliver);
  }
  for (PendingDeletion& deletion :
       removal_deletions(orchestrator.db, rule, removal.path, DeletionKind::Folder))
    deliver(std::move(deletion));
}

// Each removed path as the index knew it; the index then forgets it.
std::vector<Removal> take_removals(Orchestrator& orchestrator, const OrchestratorEvent& event,
                                   const std::vector<std::filesystem::path>& gone) {
  std::vector<Removal> removals;
  for (const auto& path : gone) {
    removals.push_back(look_at_removal(orchestrator, event, path));
    forget_removal(orchestrator, event.rule_id, removals.back());
  }
  return removals;
}

DeletionSink starting(Orchestrator& orchestrator) {
  return [&orchestrator](PendingDeletion deletion) {
    start_deletion(orchestrator, std::move(deletion));
  };
}

// A removal event's paths: their index rows go, and under `sync` their
// remote copies.
void mirror_removed(Orchestrator& orchestrator, const RuleView& rule,
                    const OrchestratorEvent& event) {
  for (const Removal& removal : take_removals(orchestrator, event, event.paths)) {
    if (rule.strategy == "sync")
      mirror_removal(orchestrator, rule, removal, starting(orchestrator));
  }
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
// index holds below it that is no longer there, removed as a removal seen
// live would be (the filter's leavings and names the index could not keep
// byte for byte aside). When none of those files is there the folder is not
// the one they were in (emptied, a mount point without its disk, another
// volume): nothing goes.
void removals_while_unwatched(Orchestrator& orchestrator, const RuleView& rule) {
  const std::filesystem::path folder(rule.source_path);
  if (!orchestrator.db || !is_folder(folder)) return;
  const std::vector<std::string> indexed = with_db(
      *orchestrator.db, [&](Database& db) { return file_index_paths_under(db, rule.source_path); });
  const WatchFilter filter{rule.filter_preset, {}};
  std::size_t known = 0;
  std::vector<std::filesystem::path> gone;
  for (const std::string& text : indexed) {
    const std::filesystem::path path(text);
    if (text.find("\xEF\xBF\xBD") != std::string::npos || is_filtered(filter, path)) continue;
    ++known;
    if (path_is_gone(path)) gone.push_back(path);
  }
  if (gone.empty()) return;
  if (gone.size() == known) {
    log_warn(kTarget,
             "Regla '{}': ninguno de los {} archivos que el índice conoce en '{}' está en la "
             "carpeta; se trata como no disponible y no se elimina nada",
             rule.id, known, lossy_path(folder));
    return;
  }
  OrchestratorEvent removed{rule.id, OrchestratorEventKind::Removed, {}, {}};
  std::map<std::string, bool> gone_cache;
  for (const auto& path : gone) gone_cache.emplace(path.native(), true);
  std::set<std::string> roots;
  for (const auto& path : gone) {
    const std::filesystem::path root = removal_root(folder, path, gone_cache);
    if (!roots.insert(root.native()).second) continue;
    removed.paths.push_back(root);
    if (root != path) removed.folders.push_back(root);
  }
  log_info(kTarget, "Regla '{}': {} archivos de '{}' ya no están desde la última vez que se vigiló",
           rule.id, gone.size(), lossy_path(folder));
  mirror_removed(orchestrator, rule, removed);
}

// A watcher's coalesced delivery, told apart as its single events are: a
// path that is there changed, one that is not was removed.
void handle_watcher_batch(Orchestrator& orchestrator, const RuleView& rule,
                          const OrchestratorEvent& event) {
  std::vector<std::filesystem::path> present;
  std::vector<std::filesystem::path> gone;
  for (const auto& path : event.paths) (metadata_readable(path) ? present : gone).push_back(path);
  if (!present.empty())
    index_event(orchestrator, {event.rule_id, OrchestratorEventKind::Batch, present, {}});
  const std::vector<Removal> removals = take_removals(orchestrator, event, gone);
  if (rule.strategy == "sync") {
    for (const Removal& removal : removals)
      mirror_removal(orchestrator, rule, removal, starting(orchestrator), gone);
  }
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
    if (path != std::filesystem::path(rule.source_path) && !metadata_readable(path))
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
  const std::vector<Removal> removals =
      take_removals(orchestrator, event, gone_paths(*rule, event));
  if (rule->strategy != "sync") return 0;
  std::size_t stored = 0;
  const DeletionSink store = [&](PendingDeletion deletion) {
    if (with_db(*orchestrator.db, [&](Database& db) { return store_deletion(db, deletion); }))
      ++stored;
  };
  for (const Removal& removal : removals) mirror_removal(orchestrator, *rule, removal, store);
  return stored;
}

std::vector<PendingDeletion> removal_deletions(const SharedDbPtr& db, const RuleView& rule,
                                               const std::filesystem::path& path,
                                               DeletionKind kind) {
  std::vector<PendingDeletion> deletions;
  const auto relative = target_relative_path(rule.source_path, path);
  if (!relative) return deletions;
  for (const auto& target : rule.targets) {
    const std::string target_path = join_target_path(target.remote_path, *relative);
    for (const auto& remote : deletion_remotes(db, target, rule, path, kind)) {
      auto spec = remote_spec(remote, target_path);
      if (!spec) {
        log_warn(kTarget, "Error ejecutando deletefile: {}", spec.error());
        continue;
      }
      deletions.push_back(PendingDeletion{0, rule.id, path.native(), std::move(*spec), kind});
    }
  }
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
  if (event.after_unwatched && is_whole_rule_trigger(*rule, event))
    removals_while_unwatched(orchestrator, *rule);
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
