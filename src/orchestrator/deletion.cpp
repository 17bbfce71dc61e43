// Mirrors a local removal on one remote: rclone `deletefile` for a file,
// `rmdirs` for the folders a removed folder leaves empty. Each deletion is
// stored while it waits or runs, so that one a shutdown cut off, or never got
// to, runs at the next start; one that met a connection problem stays stored
// and runs again when its remote answers. Just before each run the deletion
// is checked against the rule as it is then: a rule saved, or a file made
// again, while deletions wait must not cost a copy that should stay.
#include <algorithm>

#include "lib/files.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/text.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/removals.h"
#include "orchestrator/runs_in_flight.h"
#include "queue/remote_share.h"
#include "rclone/accounts.h"
#include "rclone/errors.h"
#include "rclone/runner.h"
#include "records/rclone_answers.h"
#include "storage/accessors.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";
constexpr std::string_view kBreakerTarget = "zadurivud_ivo::orchestrator::circuit_breaker";
enum class RunEnd {
  CutOff,   // refused or ended by the shutdown: says nothing of the remote
  Done,     // the remote copy is gone
  Kept,     // a connection problem: the row stays for another run
  Dropped,  // any other failure: logged, the row goes
};

std::string remote_of(const std::string& spec) { return spec.substr(0, spec.find(':')); }

// rclone's error lines, without the progress lines it writes between them.
std::string error_lines(const RcloneOutput& output) {
  std::string lines;
  for (std::string_view line : split_lines(output.stderr)) {
    if (line.find("ERROR") == std::string_view::npos && !line.starts_with("Failed") &&
        line.find(" Failed ") == std::string_view::npos)
      continue;
    if (!lines.empty()) lines += '\n';
    lines += trim(line);
  }
  if (lines.empty()) lines = output.error_summary.value_or(output.stderr);
  return lines;
}

// `rmdirs` takes only the folders left empty and says nothing of the rest:
// one bounded listing of the folder's target path tells whether it is gone.
void report_folder_removal(const RcloneRun& run, const PendingDeletion& deletion) {
  const std::string shown = utf8_lossy(deletion.remote_spec);
  auto files = list_files_below(run, deletion.remote_spec, false);
  if (!files) {
    log_warn(kTarget, "No se pudo comprobar la eliminación de {}: {}", shown, files.error());
  } else if (!files->empty()) {
    log_warn(kTarget, "Eliminación incompleta: quedan {} archivos en {}", files->size(), shown);
  } else {
    log_info(kTarget, "Eliminación propagada: {}", shown);
  }
}

// `quiet_if_missing`: a copy the record holds that is not there any more
// was deleted by someone else, which is no news (`missing` says so).
RunEnd run_removal(const RcloneContext& rclone, const PendingDeletion& deletion,
                   const std::stop_token& stop, bool quiet_if_missing = false,
                   bool* missing = nullptr) {
  if (stop.stop_requested()) return RunEnd::CutOff;
  const bool folder = deletion.kind == DeletionKind::Folder;
  auto run = run_rclone(rclone.without_password(),
                        {folder ? "rmdirs" : "deletefile", deletion.remote_spec}, "");
  const bool done = run && run->success;
  // A run that failed once the program began to close was refused or ended
  // by the shutdown: that says nothing about the remote copy.
  if (!done && stop.stop_requested()) return RunEnd::CutOff;
  if (!run) {
    log_warn(kTarget, "Error ejecutando {}: {}", folder ? "rmdirs" : "deletefile", run.error());
    return RunEnd::Dropped;
  }
  if (run->success) {
    if (folder) {
      report_folder_removal(rclone.without_password(), deletion);
    } else {
      log_info(kTarget, "Eliminación propagada: {}", utf8_lossy(deletion.remote_spec));
    }
    return RunEnd::Done;
  }
  const std::string errors = error_lines(*run);
  // rclone's lines name the remote file: "quota.txt" or "nota-404.txt"
  // must not make a refused connection read as a full or missing remote.
  const std::string names[] = {deletion.remote_spec};
  const std::string summary = run->error_summary.value_or(errors);
  if (quiet_if_missing && says_object_missing(summary, names)) {
    log_debug(kTarget, "Nada que eliminar en {}", utf8_lossy(deletion.remote_spec));
    if (missing != nullptr) *missing = true;
    return RunEnd::Dropped;
  }
  log_warn(kTarget, "Error propagando eliminación: {}", errors);
  if (!is_connection_advice(humanize_rclone_error(summary, names))) return RunEnd::Dropped;
  log_info(kTarget, "Eliminación guardada hasta que '{}' responda: {}",
           remote_of(deletion.remote_spec), utf8_lossy(deletion.remote_spec));
  return RunEnd::Kept;
}

void remove_row(Database& db, std::int64_t id) {
  if (id == 0) return;
  if (auto removed = remove_pending_deletion(db, id); !removed)
    log_warn(kTarget, "Error borrando la eliminación pendiente {}: {}", id, removed.error());
}

void drop_row(const SharedDbPtr& db, std::int64_t id) {
  if (!db) return;
  with_db(*db, [&](Database& conn) { remove_row(conn, id); });
}

enum class Fit { Due, NotDue, Unknown, Waiting };

struct FitCheck {
  Fit fit = Fit::Unknown;
  std::optional<SentFile> entry;  // the record's entry whose copy the run deletes
  std::vector<SentNote> notes;    // the notes of runs that may have left it
  std::string conflict_strategy;
};

FitCheck fit_only(Fit fit) {
  FitCheck check;
  check.fit = fit;
  return check;
}

// Whether the row is what a removal of its path makes now, from the record:
// the path gone (or no longer a regular file), the rule there, enabled and
// mirroring, and its remote_spec one that the record's entries of the
// folder at the rule's path give under the rule's current targets (disabled
// remotes left out); for a folder's `rmdirs`, the folder's cloud path under
// one of those targets. Unknown when the rules or the record cannot be
// read, or the rule's folder is not there to be told apart from another.
FitCheck deletion_fit(const SharedDbPtr& db, const PendingDeletion& row) {
  if (!row.waits_for.empty()) return fit_only(Fit::Waiting);
  auto read = with_db(*db, [&](Database& conn) { return read_rule_view(conn, row.rule_id); });
  if (!read) return fit_only(Fit::Unknown);
  const std::optional<RuleView>& rule = *read;
  if (!rule || !rule->enabled || rule->strategy != "sync") return fit_only(Fit::NotDue);
  if (relative_target_text(rule->source_path, row.local_path).empty()) return fit_only(Fit::NotDue);
  // A file that is there again goes up again; a folder is back once it is
  // a folder again.
  if (row.kind == DeletionKind::File
          ? !removed_for_record(rule->source_path, row.local_path)
          : sync_path_kind(rule->source_path, row.local_path) == SyncPathKind::Folder)
    return fit_only(Fit::NotDue);
  FitCheck check{Fit::NotDue, std::nullopt, {}, rule->conflict_strategy};
  with_db(*db, [&](Database& conn) {
    const FolderLook look = look_at_rule_folder(conn, *rule, false);
    if (look.verdict == FolderVerdict::Unknown) {
      check.fit = Fit::Unknown;
      return;
    }
    if (look.verdict != FolderVerdict::Known) return;
    if (row.kind == DeletionKind::Folder) {
      if (folder_removal_fits(conn, *rule, row)) check.fit = Fit::Due;
      return;
    }
    for (PlannedDeletion& planned :
         plan_removal(conn, *rule, row.local_path, row.kind, look.folder.id)) {
      if (planned.deletion.remote_spec != row.remote_spec || planned.deletion.kind != row.kind)
        continue;
      check.fit = Fit::Due;
      check.entry = std::move(planned.entry);
      check.notes = std::move(planned.notes);
      return;
    }
  });
  return check;
}

// Drops the row (with the DEBUG line) when it no longer fits; the check
// when it may run.
std::optional<FitCheck> still_due(const SharedDbPtr& db, const PendingDeletion& row) {
  if (!db) {
    if (!metadata_readable(row.local_path)) return fit_only(Fit::Due);
    return std::nullopt;
  }
  FitCheck check = deletion_fit(db, row);
  switch (check.fit) {
    case Fit::Due:
      return check;
    case Fit::Unknown:
    case Fit::Waiting:
      return std::nullopt;  // the row stays for a check that can decide
    case Fit::NotDue:
      break;
  }
  log_debug(kTarget, "Eliminación pendiente descartada: {}", utf8_lossy(row.remote_spec));
  drop_row(db, row.id);
  return std::nullopt;
}

// Under a strategy that keeps another device's edits (keep_both, ask_user,
// keep_newest), a copy that changed since the recorded upload (another size,
// or a time after it) is not ours to delete. None: the copy may go. The row
// and the entry go when the copy is kept or already gone; a listing that
// cannot reach the remote, or that the program's end cut off, keeps the row
// for another run.
std::optional<RunEnd> kept_as_changed(const RcloneContext& rclone, const PendingDeletion& deletion,
                                      const FitCheck& fit, std::stop_token stop) {
  if (!fit.entry || fit.conflict_strategy == "keep_local" || fit.conflict_strategy.empty())
    return std::nullopt;
  const RcloneRun run = rclone.without_password();
  auto listing = list_files_below(run, deletion.remote_spec, true);
  const std::string shown = utf8_lossy(deletion.remote_spec);
  if (!listing) {
    if (stop.stop_requested()) return RunEnd::CutOff;
    if (is_connection_advice(listing.error())) {
      log_info(kTarget, "Eliminación guardada hasta que '{}' responda: {}",
               remote_of(deletion.remote_spec), shown);
      return RunEnd::Kept;
    }
    log_warn(kTarget, "No se pudo comprobar la copia remota antes de eliminarla: {}: {}", shown,
             listing.error());
    return RunEnd::Dropped;
  }
  if (listing->empty()) {
    log_debug(kTarget, "Nada que eliminar en {}", shown);
    return RunEnd::Done;
  }
  const RemoteFileInfo& copy = listing->front();
  const auto modified = parse_time_text(copy.ModTime);
  const auto sent = parse_time_text(fit.entry->sent_at);
  const bool changed = copy.Size != fit.entry->size || (modified && sent && *modified > *sent);
  if (!changed) return std::nullopt;
  log_warn(kTarget,
           "La copia remota {} cambió desde que se subió (otro tamaño o una fecha posterior); se "
           "conserva y no se elimina",
           shown);
  return RunEnd::Dropped;
}

// What one spawned deletion holds: its own handles, since a run the
// shutdown let go may outlive the orchestrator.
struct DeletionJob {
  RcloneContext rclone;
  SharedDbPtr db;
  std::stop_token stop;
  std::shared_ptr<DeletionBook> book;
  std::shared_ptr<CircuitBreakers> breakers;
  EventSender events;
  std::function<void(const std::string&)> on_answered;
  PendingDeletion deletion;
  std::uint64_t turn = 0;
  std::shared_ptr<SizeOnlyRemotes> comparisons;
  std::shared_ptr<NoteListings> listings;
};

// A copy the record knows only by the notes of runs that handed it to
// rclone (a run whose end was never recorded, or one that failed) is this
// rule's to delete only when the remote, listed now, holds what one of them
// says was sent; any other copy there is another's, and stays. None: the
// copy may go.
std::optional<RunEnd> kept_unless_noted(const DeletionJob& job, const FitCheck& fit) {
  if (fit.entry || fit.notes.empty()) return std::nullopt;
  const NotedCopyCheck check =
      check_noted_copy(job.rclone, *job.listings, *job.comparisons, fit.notes);
  const std::string shown = utf8_lossy(job.deletion.remote_spec);
  switch (check.verdict) {
    case NotedCopy::AsNoted:
      return std::nullopt;
    case NotedCopy::Missing:
      log_debug(kTarget, "Nada que eliminar en {}", shown);
      return RunEnd::Dropped;
    case NotedCopy::Other:
      log_warn(kTarget,
               "La copia remota {} no es la que se envió desde aquí ({}); se conserva y no se "
               "elimina",
               shown, check.detail);
      return RunEnd::Dropped;
    case NotedCopy::Unreachable:
      if (job.stop.stop_requested()) return RunEnd::CutOff;
      log_info(kTarget, "Eliminación guardada hasta que '{}' responda: {}",
               remote_of(job.deletion.remote_spec), shown);
      return RunEnd::Kept;
    case NotedCopy::Unreadable:
      break;
  }
  // Cut off by the program's end: the row stays for the next start.
  if (job.stop.stop_requested()) return RunEnd::CutOff;
  log_warn(kTarget, "No se pudo comprobar la copia remota antes de eliminarla: {}: {}", shown,
           check.detail);
  return RunEnd::Dropped;
}

// What the remote's breaker let through and what the run learnt of the
// remote, told to the breaker once the job has ended however it ended.
struct BreakerTurn {
  bool asked = false;
  bool probe = false;
  RemoteAnswer answer = RemoteAnswer::Unknown;
};

RemoteAnswer answer_of(RunEnd end) {
  switch (end) {
    case RunEnd::Done:
      return RemoteAnswer::Reached;
    case RunEnd::Kept:
      return RemoteAnswer::Unreachable;
    case RunEnd::CutOff:
    case RunEnd::Dropped:
      break;
  }
  return RemoteAnswer::Unknown;
}

// On a remote that finds names in any letter case, the copy just deleted
// may be the one a file renamed in letter case only had uploaded under its
// new name: such files there now go up again, so the remote keeps them.
void upload_case_variants(const DeletionJob& job) {
  if (!job.events || !job.db) return;
  auto read =
      with_db(*job.db, [&](Database& conn) { return read_rule_view(conn, job.deletion.rule_id); });
  if (!read || !*read) return;
  for (const auto& variant : case_variants(job.deletion.local_path, (*read)->source_path)) {
    log_debug(kTarget, "Subida de nuevo tras la eliminación de {}: {}",
              utf8_lossy(job.deletion.remote_spec), lossy_path(variant));
    (void)job.events->send(
        OrchestratorEvent{job.deletion.rule_id, OrchestratorEventKind::Changed, {variant}, {}});
  }
}

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.starts_with(folder) && path[folder.size()] == '/';
}

// A folder's `rmdirs` finds only empty folders once the deletions below it
// spawned before it have ended.
bool earlier_below_ended_locked(const DeletionBook& book, std::uint64_t turn,
                                const std::string& folder) {
  for (const auto& [earlier, entry] : book.running) {
    if (earlier >= turn) break;
    if (below(entry.local_path, folder)) return false;
  }
  return true;
}

// The copy is deleted by one run at a time: a later one, once the first
// has ended, finds the record's entry gone and its row is dropped unrun.
bool earlier_of_copy_ended_locked(const DeletionBook& book, std::uint64_t turn,
                                  const std::string& remote_spec) {
  for (const auto& [earlier, entry] : book.running) {
    if (earlier >= turn) break;
    if (entry.remote_spec == remote_spec) return false;
  }
  return true;
}

void wait_for_earlier_below(const DeletionJob& job) {
  std::unique_lock lock(job.book->mutex);
  job.book->ended.wait(lock, job.stop, [&] {
    return earlier_below_ended_locked(*job.book, job.turn, job.deletion.local_path);
  });
}

void finish(const DeletionJob& job) {
  {
    std::lock_guard lock(job.book->mutex);
    job.book->running.erase(job.turn);
  }
  job.book->ended.notify_all();
}

// Whether the remote's breaker lets the deletion run now; while it refuses,
// the row stays for a later run.
bool breaker_lets_through(const DeletionJob& job, BreakerTurn& breaker) {
  if (!job.breakers) return true;
  const std::string remote = remote_of(job.deletion.remote_spec);
  const BreakerPass pass = job.breakers->allow(remote);
  if (pass == BreakerPass::Refused) {
    log_warn(kBreakerTarget, "Circuit breaker ABIERTO para '{}' — eliminación guardada: {}", remote,
             utf8_lossy(job.deletion.remote_spec));
    return false;
  }
  breaker.asked = true;
  breaker.probe = pass == BreakerPass::Probe;
  return true;
}

// What the remote answered; unknown when the deletion did not run.
RemoteAnswer run_job(const DeletionJob& job, BreakerTurn& breaker) {
  const PendingDeletion& deletion = job.deletion;
  if (job.stop.stop_requested()) return RemoteAnswer::Unknown;  // the row stays for the next start
  const std::optional<FitCheck> fit = still_due(job.db, deletion);
  if (!fit) return RemoteAnswer::Unknown;
  if (deletion.kind == DeletionKind::Folder) wait_for_earlier_below(job);
  if (!breaker_lets_through(job, breaker)) return RemoteAnswer::Unknown;

  // A copy missing there was deleted by someone else: nothing to tell.
  bool missing = false;
  std::optional<RunEnd> kept = kept_as_changed(job.rclone, deletion, *fit, job.stop);
  if (!kept) kept = kept_unless_noted(job, *fit);
  const RunEnd end = kept ? *kept : run_removal(job.rclone, deletion, job.stop, true, &missing);
  if (end == RunEnd::CutOff) return RemoteAnswer::Unknown;  // the row stays for the next start
  // The copy is gone, or no longer ours: the record forgets it, in the same
  // step that takes the row away. A look after an unwatched time between the
  // two would take the file, whose removal was seen, for one removed while
  // nothing watched.
  const bool forgets = end == RunEnd::Done || (end == RunEnd::Dropped && (kept || missing));
  if (end != RunEnd::Kept && job.db)
    with_db(*job.db, [&](Database& conn) {
      if (forgets && fit->entry) (void)forget_sent_file(conn, *fit->entry);
      if (forgets && !fit->notes.empty()) drop_notes(conn, fit->notes);
      remove_row(conn, deletion.id);
    });
  if (end == RunEnd::Done && !kept && job.on_answered)
    job.on_answered(remote_of(deletion.remote_spec));
  // Written again while the deletion ran: the new content goes up again.
  if (job.events && metadata_readable(deletion.local_path)) {
    (void)job.events->send(OrchestratorEvent{
        deletion.rule_id, OrchestratorEventKind::Changed, {deletion.local_path}, {}});
  }
  if (end == RunEnd::Done && !kept && deletion.kind == DeletionKind::File)
    upload_case_variants(job);
  return kept ? RemoteAnswer::Unknown : answer_of(end);
}

// The remotes the deletion slots are shared among, as the rules are now.
void count_share(Orchestrator& orchestrator) {
  if (!orchestrator.db) return;
  DeletionShare& share = *orchestrator.deletion_share;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(share.mutex);
    if (share.counted_at && now - *share.counted_at < kRemoteCountAge) return;
    share.counted_at = now;
  }
  // Unread, the last count stays.
  if (auto count = with_db(*orchestrator.db, count_mirroring_remotes)) share.remotes = *count;
}

// The waiting row's run: none when its row cannot be read; a row gone
// counts as failed.
std::optional<TaskStatus> upload_state(const SharedDbPtr& db, const std::string& task_id) {
  auto state = with_db(*db, [&](Database& conn) { return load_task_row_state(conn, task_id); });
  if (!state) return std::nullopt;
  return *state ? (*state)->status : TaskStatus::Failed;
}

// Whether the run is over: not running, waiting to retry or to start again
// after a restart. Not known: not over.
bool run_over(const SharedDbPtr& db, const std::string& task_id) {
  const auto state = upload_state(db, task_id);
  return state && *state != TaskStatus::InProgress && *state != TaskStatus::Pending &&
         *state != TaskStatus::RetryPending && *state != TaskStatus::Interrupted;
}

// The run the deletion waited for has ended, however it ended: unless
// another run that may send the path is still out (the deletion then waits
// for that one), the removal is planned again from the record as it is now,
// and those deletions start in place of the waiting row. A rule that no
// longer mirrors removals, or another folder at its path, plans nothing;
// rules or a folder that cannot be read keep the row for a later look.
void settle_wait(Orchestrator& orchestrator, const PendingDeletion& row) {
  bool settled = false;
  std::vector<PendingDeletion> deletions;
  with_db(*orchestrator.db, [&](Database& db) {
    auto read = read_rule_view(db, row.rule_id);
    if (!read) return;
    const std::optional<RuleView>& rule = *read;
    std::vector<PlannedDeletion> plan;
    if (rule && rule->enabled && rule->strategy == "sync") {
      const FolderLook look = look_at_rule_folder(db, *rule, false);
      if (look.verdict == FolderVerdict::Unknown) return;
      if (look.verdict == FolderVerdict::Known || look.verdict == FolderVerdict::Fresh) {
        const std::vector<QueueTask> runs =
            runs_sending(db, *rule, row.local_path, row.kind, look.folder.id, row.waits_for);
        if (!runs.empty()) {
          (void)move_deletion_wait(db, row.id, row.waits_for, runs.front().id);
          return;
        }
        plan = plan_removal(db, *rule, row.local_path, row.kind, look.folder.id);
      }
    }
    // Whoever removes the row settles it (the run's end and a later look
    // may meet).
    auto removed = remove_pending_deletion(db, row.id);
    if (!removed || *removed == 0) return;
    settled = true;
    // Stored in the same step, so no look finds the files' entries with
    // neither row.
    for (PlannedDeletion& planned : plan) {
      if (const auto id = store_deletion(db, planned.deletion)) planned.deletion.id = *id;
      deletions.push_back(std::move(planned.deletion));
    }
  });
  if (!settled) return;
  if (deletions.empty())
    log_debug(kTarget, "Nada que eliminar en la nube tras su subida: {}",
              utf8_lossy(row.local_path));
  for (PendingDeletion& deletion : deletions) start_deletion(orchestrator, std::move(deletion));
}

}  // namespace

std::size_t upload_ended(Orchestrator& orchestrator, const std::string& task_id) {
  if (!orchestrator.db) return 0;
  auto rows = with_db(*orchestrator.db,
                      [&](Database& db) { return load_deletions_waiting_for(db, task_id); });
  if (!rows) return 0;
  for (const PendingDeletion& row : *rows) settle_wait(orchestrator, row);
  return rows->size();
}

std::size_t settle_ended_waits(Orchestrator& orchestrator) {
  if (!orchestrator.db) return 0;
  auto rows = with_db(*orchestrator.db, load_waiting_deletions);
  if (!rows) return 0;
  std::size_t settled = 0;
  for (const PendingDeletion& row : *rows) {
    if (!run_over(orchestrator.db, row.waits_for)) continue;
    settle_wait(orchestrator, row);
    ++settled;
  }
  return settled;
}

bool propagate_delete(const RcloneContext& rclone, const std::string& remote_spec,
                      std::stop_token stop) {
  return run_removal(rclone, PendingDeletion{0, "", "", remote_spec}, stop) != RunEnd::CutOff;
}

std::optional<std::int64_t> store_deletion(Database& db, const PendingDeletion& deletion) {
  auto stored = store_pending_deletion(db, deletion);
  if (stored) return *stored;
  log_warn(kTarget, "Error guardando la eliminación de {}: {}", utf8_lossy(deletion.remote_spec),
           stored.error());
  return std::nullopt;
}

bool start_deletion(Orchestrator& orchestrator, PendingDeletion deletion) {
  count_share(orchestrator);
  if (deletion.id == 0 && orchestrator.db) {
    // Unstored, it still runs now; only a shutdown in between would lose it.
    const auto stored =
        with_db(*orchestrator.db, [&](Database& db) { return store_deletion(db, deletion); });
    if (stored) deletion.id = *stored;
  }
  // It waits for its run, whose end plans it again; a run that ended
  // before the row was there is settled now.
  if (!deletion.waits_for.empty()) {
    if (deletion.id != 0 && run_over(orchestrator.db, deletion.waits_for))
      settle_wait(orchestrator, deletion);
    return true;
  }
  DeletionBook& book = *orchestrator.book;
  std::uint64_t turn = 0;
  {
    std::lock_guard lock(book.mutex);
    if (deletion.id != 0 &&
        std::any_of(book.running.begin(), book.running.end(),
                    [&](const auto& entry) { return entry.second.row_id == deletion.id; }))
      return false;
    turn = book.next_turn++;
    book.running.emplace(
        turn, DeletionBook::Entry{deletion.id, deletion.local_path, remote_of(deletion.remote_spec),
                                  deletion.remote_spec});
  }
  auto job = std::make_shared<DeletionJob>(
      DeletionJob{orchestrator.rclone, orchestrator.db, orchestrator.deletion_stop.get_token(),
                  orchestrator.book, orchestrator.breakers, orchestrator.events,
                  orchestrator.on_remote_answered, std::move(deletion), turn,
                  orchestrator.comparisons, orchestrator.note_listings});
  // A job that ends in any way (the pool drops it unstarted at the
  // shutdown, or it throws) still leaves the book, and a breaker that let
  // it through hears how it ended, first, so that whoever waits for no
  // deletion of its remote to run finds its answer there.
  auto breaker = std::make_shared<BreakerTurn>();
  std::shared_ptr<void> leave(nullptr, [job, breaker](void*) {
    if (breaker->asked)
      job->breakers->record(remote_of(job->deletion.remote_spec), breaker->answer, breaker->probe);
    finish(*job);
  });
  std::function<bool()> ready;
  if (job->deletion.kind == DeletionKind::Folder) {
    ready = [job] {
      std::lock_guard lock(job->book->mutex);
      return earlier_below_ended_locked(*job->book, job->turn, job->deletion.local_path);
    };
  } else {
    ready = [job] {
      std::lock_guard lock(job->book->mutex);
      return earlier_of_copy_ended_locked(*job->book, job->turn, job->deletion.remote_spec);
    };
  }
  orchestrator.spawn_deletion(DeletionRun{
      remote_of(job->deletion.remote_spec),
      [job, breaker, leave] { breaker->answer = run_job(*job, *breaker); }, std::move(ready)});
  return true;
}

bool deletion_running_for(Orchestrator& orchestrator, const std::string& remote) {
  DeletionBook& book = *orchestrator.book;
  std::lock_guard lock(book.mutex);
  return std::any_of(book.running.begin(), book.running.end(),
                     [&](const auto& entry) { return entry.second.remote == remote; });
}

std::size_t resume_pending_deletions(Orchestrator& orchestrator) {
  if (!orchestrator.db) return 0;
  auto rows = with_db(*orchestrator.db, load_pending_deletions);
  // Unread, the rows stay for a start that can read them.
  if (!rows) {
    log_warn(kTarget, "Error leyendo eliminaciones pendientes: {}", rows.error());
    return 0;
  }
  std::size_t resumed = 0;
  for (PendingDeletion& row : *rows) {
    // Its run's end plans it again; one that ended while the program was
    // not running is settled now.
    if (!row.waits_for.empty()) {
      if (run_over(orchestrator.db, row.waits_for)) settle_wait(orchestrator, row);
      continue;
    }
    if (!still_due(orchestrator.db, row)) continue;
    if (start_deletion(orchestrator, std::move(row))) ++resumed;
  }
  if (resumed > 0)
    log_info(kTarget, "Eliminaciones pendientes de la ejecución anterior: {}", resumed);
  return resumed;
}

std::size_t retry_kept_deletions(Orchestrator& orchestrator, const std::string& remote) {
  if (!orchestrator.db || orchestrator.deletion_stop.stop_requested()) return 0;
  auto rows =
      with_db(*orchestrator.db, [&](Database& db) { return load_remote_deletions(db, remote); });
  if (!rows) {
    log_warn(kTarget, "Error leyendo eliminaciones pendientes: {}", rows.error());
    return 0;
  }
  std::size_t spawned = 0;
  for (PendingDeletion& row : *rows) {
    if (spawned == kDeletionRetryBatch) break;
    if (start_deletion(orchestrator, std::move(row))) ++spawned;
  }
  if (spawned > 0)
    log_info(kTarget, "'{}' responde: {} eliminaciones reintentadas", remote, spawned);
  return spawned;
}

void stop_taking_deletions(Orchestrator& orchestrator) {
  orchestrator.deletion_stop.request_stop();
  orchestrator.deletions->close();
}

}  // namespace vk
