// One transfer job: in progress, conflict check, upload with one token
// repair, and the outcome rows (task status plus a history row), or the
// next attempt handed back to the queue after its delay.
#include <sys/stat.h>

#include <algorithm>

#include "lib/files.h"
#include "lib/logging.h"
#include "lib/own_folders.h"
#include "lib/path_text.h"
#include "queue/folder_copy.h"
#include "queue/in_flight.h"
#include "queue/queue.h"
#include "rclone/accounts.h"
#include "rclone/arguments.h"
#include "rclone/errors.h"
#include "storage/accessors.h"
#include "storage/db.h"
#include "storage/pools.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::queue";
constexpr std::string_view kJbodTarget = "zadurivud_ivo::orchestrator::jbod";

std::uint64_t local_size(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || info.st_size < 0) return 0;
  return static_cast<std::uint64_t>(info.st_size);
}

std::string file_name_of(const std::filesystem::path& path) {
  auto name = path.filename();
  // A trailing separator leaves an empty name; the last real component is
  // the one before it.
  if (name.empty()) name = path.parent_path().filename();
  if (name.empty() || name == "/") return "unknown";
  return lossy_path(name);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

void report(const JobContext& context, const QueueTask& task, JobEnd end,
            const std::optional<std::string>& message, bool transferred,
            const std::string& sent_to = {}, const std::vector<std::string>& unreachable = {}) {
  // The bytes placed for the task stop counting as in flight, unless it
  // runs again.
  if (context.space && end != JobEnd::Retrying)
    context.space->release(task.id, end == JobEnd::Completed);
  if (context.on_outcome)
    context.on_outcome(JobOutcome{task, end, message, transferred, sent_to, unreachable});
}

// The job's rows for a final outcome, then the outcome told to the hook.
struct OutcomeWriter {
  Database* db;
  const QueueTask& task;
  const std::string& local_path;
  const JobContext& context;

  void finish(TaskStatus status, const std::optional<std::string>& error, std::uint64_t size,
              std::uint64_t duration_ms, bool transferred = false, const std::string& sent_to = {},
              const std::vector<std::string>& unreachable = {}) const {
    if (db != nullptr) {
      (void)record_task_outcome(
          *db, TransferRecord{task.id, file_name_of(task.local_path), local_path,
                              sent_to.empty() ? task.target_remote : sent_to,
                              std::string(task_status_text(status)), size, duration_ms, error});
    }
    report(context, task, status == TaskStatus::Completed ? JobEnd::Completed : JobEnd::Failed,
           error, transferred, sent_to, unreachable);
  }
};

// The names rclone's error text may hold that decide nothing: the file
// (or folder) and the remote spec the upload passed; a folder copy's list
// comes with its outcome (`SyncOutcome::listed`).
std::vector<std::string> names_given_to_rclone(const QueueTask& task) {
  return {task.local_path.native(), task.target_remote + ":" + task.target_path};
}

// A file renamed or removed since its task was made (an editor's temporary
// file, a quick rename) has nothing to upload: its row goes, with no failure
// and no history row, since a history row would stand for an upload. Under
// `sync` its removal takes the road of the watcher's removal event. A rule
// folder that is gone itself keeps the failure road: the watcher tells the
// user of it.
bool dropped_as_gone(const QueueTask& task, Database* db) {
  if (task.rule_folder.empty() || !path_is_gone(task.local_path) || !is_folder(task.rule_folder) ||
      !path_within(task.local_path, task.rule_folder, true))
    return false;
  log_debug(kTarget, "Tarea descartada, el archivo ya no existe: {}", lossy_path(task.local_path));
  if (db != nullptr) (void)delete_task(*db, task.id);
  return true;
}

// A retry that waited for its delay while a newer task of the same copy
// completed (it sent the file as it is now, or kept the remote copy): this
// attempt has nothing to add, and leaves the queue with no history row.
bool overtaken_retry(const QueueTask& task, Database* db) {
  if (task.retry_count == 0 || db == nullptr) return false;
  if (!newer_upload_completed(*db, task)) return false;
  log_debug(kTarget, "Reintento descartado, una tarea más reciente ya completó: {}",
            lossy_path(task.local_path));
  (void)delete_task(*db, task.id);
  return true;
}

// The next attempt after its delay; the hook hears that this one retries.
void retry_later(const QueueTask& task, const JobContext& context, Database* db,
                 const std::string& message) {
  report(context, task, JobEnd::Retrying, message, false);
  schedule_retry(task, context, db, message);
}

// An upload to a pool member that had no room for it: the member is marked
// full, what the run made there goes (a copy the member held stays, unless
// the run emptied it), and the file is placed again on the others as a new
// task that waits for this one to end. False when no member takes it: the
// caller ends the row failed.
bool handed_to_next_member(const QueueTask& task, const JobContext& context, Database& db,
                           const std::optional<PoolHolding>& holder) {
  const std::string cloud_folder = pool_cloud_folder(task);
  context.space->mark_full(task.target_remote, cloud_folder);
  const bool held = holder && holder->member == task.target_remote && holder->size;
  remove_failed_upload(context.rclone, task.target_remote, task.target_path,
                       held ? std::optional(StoodBefore{holder->size, true}) : std::nullopt,
                       local_size(task.local_path));
  QueueTask next = replacement_task(task);
  next.refused_members.push_back(task.target_remote);
  PoolRequest request{task.target_pool,
                      local_size(task.local_path),
                      read_disabled_remotes(db),
                      next.refused_members,
                      holder ? std::optional(holder->member) : std::nullopt,
                      next.id,
                      holder ? holder->size : std::nullopt};
  request.cloud_folder = cloud_folder;
  auto member = place_in_pool(db, context.space.get(), request);
  if (!member) {
    log_error(kJbodTarget, "JBOD resolver falló para '{}': {}", task.target_pool, member.error());
    return false;
  }
  next.target_remote = *member;
  log_warn(kJbodTarget, "JBOD '{}': '{}' sin espacio para {}; pasa a '{}'", task.target_pool,
           task.target_remote, lossy_path(task.local_path), next.target_remote);
  (void)delete_task(db, task.id);
  report(context, task, JobEnd::Replaced, std::nullopt, false);
  context.queue->enqueue_after(std::move(next), std::chrono::milliseconds(0));
  return true;
}

// A pool task whose member has left the pool since it was placed, or whose
// account is disabled, would send the file where the pool no longer looks
// for it: the file is placed afresh, as a new task, and this one ends.
bool placed_again_off_member(const QueueTask& task, const JobContext& context, Database& db) {
  auto members = get_jbod_members(db, task.target_pool);
  if (!members) return false;  // not known: it goes where it was placed
  const std::vector<std::string> disabled = read_disabled_remotes(db);
  const bool member = std::ranges::any_of(
      *members, [&](const JbodMemberRow& row) { return row.remote_name == task.target_remote; });
  if (member && std::ranges::find(disabled, task.target_remote) == disabled.end()) return false;
  log_warn(kJbodTarget, "JBOD '{}': '{}' ya no es un miembro activo; {} se coloca de nuevo",
           task.target_pool, task.target_remote, lossy_path(task.local_path));
  QueueTask next = replacement_task(task);
  (void)delete_task(db, task.id);
  report(context, task, JobEnd::Replaced, std::nullopt, false);
  if (place_task_in_pool(db, context.space.get(), next, disabled))
    context.queue->enqueue_after(std::move(next), std::chrono::milliseconds(0));
  return true;
}

void leave_unrun(const QueueTask& task, const JobContext& context, Database& db) {
  (void)delete_task(db, task.id);
  report(context, task, JobEnd::Dropped, std::nullopt, false);
}

// A task made for the rule as it was (its folder, targets or cloud folders
// changed since, or the rule switched off or deleted) would send a file the
// rule no longer sends there: it leaves the queue unrun, with no history
// row. A task that fits takes the rule's current settings.
bool left_unfit(QueueTask& task, const JobContext& context, Database* db) {
  if (db == nullptr || !context.still_fits || context.still_fits(*db, task)) return false;
  log_debug(kTarget, "Tarea descartada, ya no corresponde a su regla: {} → {}:{}",
            lossy_path(task.local_path), task.target_remote, utf8_lossy(task.target_path));
  leave_unrun(task, context, *db);
  return true;
}

// A task queued while another card was at its rule's folder would send
// what is there now, before the look that judges the folder come back: it
// leaves unrun, with no history row, and its file goes with the copy the
// rule's watcher makes after that look.
bool left_for_folder_copy(const QueueTask& task, const JobContext& context, Database* db) {
  if (db == nullptr || !queued_from_another_mount(*db, task)) return false;
  log_info(kTarget,
           "Tarea descartada, {}: {} → {}:{}; el archivo va con la copia de la carpeta de la "
           "regla '{}'",
           task.mount_key ? "encolada con otro montaje en su lugar"
                          : "guardada sin su montaje por una versión anterior",
           lossy_path(task.local_path), task.target_remote, utf8_lossy(task.target_path),
           task.rule_id);
  leave_unrun(task, context, *db);
  return true;
}

// The advice of a failed upload whose source is no longer on this computer
// (its rule's folder gone with it): whatever rclone's words, not the
// remote's fault.
std::string missing_source_advice(const std::string& shown) {
  return fmt::format("El archivo o carpeta de origen ya no existe en este equipo: {}", shown);
}

}  // namespace

void schedule_retry(const QueueTask& task, const JobContext& context, Database* db,
                    const std::string& message) {
  QueueTask next = task;
  next.retry_count = task.retry_count + 1;
  next.last_error = message;
  const std::chrono::seconds delay = context.retry_delay(next.retry_count);
  log_warn(kTarget, "⟳ Reintento {}/{} para {} (espera: {}s): {}", next.retry_count,
           task.max_retries, lossy_path(task.local_path), delay.count(), message);
  next.status = TaskStatus::RetryPending;
  if (db != nullptr) (void)enqueue_task(*db, next);
  next.status = TaskStatus::Pending;
  context.queue->enqueue_after(std::move(next), delay);
}

SyncOutcome run_transfer(const RcloneContext& rclone, const std::vector<std::string>& args,
                         const std::string& remote, const std::string& bandwidth_limit) {
  const auto start = std::chrono::steady_clock::now();
  const RcloneRun run = rclone.with_password();
  SyncOutcome outcome{run_rclone(run, args, bandwidth_limit), 0};
  if (outcome.output && !outcome.output->success && is_auth_error(outcome.output->stderr)) {
    log_warn(kTarget, "Error 401 detectado en sync_file para '{}', intentando refrescar token...",
             remote);
    if (auto repaired = refresh_remote_token(rclone, remote); repaired) {
      log_info(kTarget, "Token refrescado exitosamente, reintentando sync_file...");
      outcome.output = run_rclone(run, args, bandwidth_limit);
    } else {
      log_error(kTarget, "No se pudo refrescar el token para '{}': {}", remote, repaired.error());
    }
  }
  outcome.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  return outcome;
}

SyncOutcome sync_file(const RcloneContext& rclone, const std::filesystem::path& local_path,
                      const std::string& remote, const std::string& target_path,
                      const std::string& bandwidth_limit) {
  auto local = local_path_arg(local_path.native());
  if (!local) return {fail(local.error()), 0};
  auto spec = remote_spec(remote, target_path);
  if (!spec) return {fail(spec.error()), 0};
  // The file is sent because it changed: a remote that keeps neither
  // modification times nor hashes would otherwise take a same-size edit
  // for the copy it already holds.
  return run_transfer(rclone, {"copyto", *local, *spec, "--no-traverse", "--ignore-times"}, remote,
                      bandwidth_limit);
}

void process_task(const QueueTask& queued, const JobContext& context) {
  auto connection = open_plain_connection(context.queue->db_path());
  Database* db = connection ? &*connection : nullptr;
  QueueTask task = queued;
  if (left_unfit(task, context, db) || left_for_folder_copy(task, context, db)) return;
  // What the log and the history show; rclone gets the path's own bytes.
  const std::string local_path = lossy_path(task.local_path);
  const std::string shown_target = utf8_lossy(task.target_path);
  const OutcomeWriter rows{db, task, local_path, context};
  // The shutdown closes the queue before it ends the running children: a
  // job that fails after that was cut short, and its row must keep the
  // state the shutdown gave it, to run again at the next start.
  const auto ended_by_shutdown = [&] {
    if (!context.queue->closed()) return false;
    log_debug(kTarget, "Tarea {} cortada por el cierre: sin resultado", task.id);
    return true;
  };

  // Taken after the shutdown closed the queue, the task has not started:
  // its row keeps its state for the next start.
  if (!context.queue->begin_job([&] {
        if (db != nullptr) (void)update_task_status(*db, task.id, "in_progress", std::nullopt);
      })) {
    log_debug(kTarget, "Tarea {} cortada por el cierre: sin resultado", task.id);
    return;
  }
  if (!task.target_pool.empty() && db != nullptr && placed_again_off_member(task, context, *db))
    return;
  log_info(kTarget, "Worker procesando: {} → {}:{}", local_path, task.target_remote, shown_target);

  // What was a file when the task was made may be a link or a FIFO now (a
  // stored task runs again after a restart): rclone would copy what the link
  // points at, or wait for ever on the FIFO.
  const SyncPathKind kind = sync_path_kind(task.rule_folder, task.local_path);
  const auto fail_unrun = [&](const std::string& message) {
    log_error(kTarget, "✗ Fallo permanente: {} — {}", local_path, message);
    rows.finish(TaskStatus::Failed, message, 0, 0);
  };
  if (kind == SyncPathKind::Missing && dropped_as_gone(task, db)) {
    report(context, task, JobEnd::Dropped, std::nullopt, false);
    return;
  }
  if (overtaken_retry(task, db)) {
    report(context, task, JobEnd::Dropped, std::nullopt, false);
    return;
  }
  if (kind == SyncPathKind::Other) {
    fail_unrun(fmt::format("No es un archivo normal: {}", local_path));
    return;
  }
  // The watchers never report the program's own files, but a row stored
  // before they were left out (or written by hand) would still upload the
  // database or rclone's configuration with the key that opens it. (A folder
  // copy's walk leaves them out.)
  if (const auto resolved =
          kind == SyncPathKind::File ? resolved_path(task.local_path) : std::nullopt;
      resolved && OwnFolders::current().holds(*resolved)) {
    fail_unrun(fmt::format("Archivo propio del programa, no se sincroniza: {}", local_path));
    return;
  }

  const ConflictStrategy strategy = parse_conflict_strategy(task.conflict_strategy);
  SyncOutcome outcome;
  std::optional<PoolHolding> holder;
  std::optional<FileStamp> read_before;  // a single file's, just before its upload
  std::optional<RecordFolder> folder;    // where it is read from, as the record knows it
  if (kind == SyncPathKind::Folder) {
    if (ended_by_shutdown()) return;
    outcome = copy_folder(context, task, strategy, db);
  } else {
    if (db != nullptr) folder = folder_for_sending(*db, task.rule_id, task.rule_folder);
    // On a pool, the member that holds the file keeps the copy a conflict
    // is about, even when this version goes to another member.
    if (!task.target_pool.empty() && db != nullptr && folder)
      holder = pool_holder(*db, task, folder->id);
    const ConflictCheck check =
        check_conflict(context.rclone, task, holder ? holder->member : task.target_remote, strategy,
                       folder ? folder->id : 0, db);
    if (check.outcome == ConflictOutcome::RemoteKept ||
        check.outcome == ConflictOutcome::SameFile) {
      // The rule's own choice, or the file already in the cloud as it is:
      // no failure, the row is done, and no history row says the file was
      // uploaded, so its last upload stays the one the remote copy came from.
      if (check.take_over && db != nullptr && folder)
        take_over_copy(*db, task, folder->id, task.local_path, *check.take_over);
      if (db != nullptr) (void)update_task_status(*db, task.id, "completed", std::nullopt);
      report(context, task, JobEnd::Completed, std::nullopt, false);
      return;
    }
    if (check.outcome != ConflictOutcome::Upload) {
      if (ended_by_shutdown()) return;
      // The remote copy could not be moved aside because the remote did not
      // answer: the advice promises another attempt, and it comes.
      if (check.transient && task.retry_count < task.max_retries) {
        retry_later(task, context, db, check.detail);
        return;
      }
      const std::string message =
          check.transient ? check.detail
                          : conflict_message(check.outcome, local_path, task.target_remote,
                                             task.target_path, check.detail);
      if (check.outcome == ConflictOutcome::RenameFailed)
        log_error(kTarget, "✗ Fallo permanente: {} — {}", local_path, message);
      rows.finish(TaskStatus::Failed, message, 0, 0);
      return;
    }
    if (ended_by_shutdown()) return;
    read_before = file_stamp(task.local_path);
    // What rclone is about to read is noted first: a run whose end is never
    // recorded may still have left it at the remote.
    std::vector<SentNote> noted;
    if (db != nullptr && folder && read_before) {
      noted.push_back(sending_note(task, folder->id, task.local_path, task.target_path,
                                   task.target_path, *read_before));
      note_in_flight(*db, noted);
    }
    outcome = sync_file(context.rclone, task.local_path, task.target_remote, task.target_path,
                        context.bandwidth_limit);
    // Whatever rclone answered, it wrote nothing after this.
    if (db != nullptr) note_run_ended(*db, noted);
  }
  if ((!outcome.output || !outcome.output->success) && ended_by_shutdown()) return;
  // A file's row shows its size; a folder copy's, what it sent.
  const std::uint64_t shown_size =
      kind == SyncPathKind::Folder ? outcome.sent_bytes : local_size(task.local_path);

  if (!outcome.output) {
    log_error(kTarget, "✗ Error ejecutando rclone para {}: {}", local_path, outcome.output.error());
    rows.finish(TaskStatus::Failed, outcome.output.error(), shown_size, outcome.duration_ms, false,
                outcome.remote);
    return;
  }
  const RcloneOutput& output = *outcome.output;
  if (output.success) {
    // A pool's folder copy names the member it went to.
    log_info(kTarget, "✓ Transferencia completada: {} → {}:{}", local_path,
             outcome.remote.empty() ? task.target_remote : outcome.remote, shown_target);
    // What was sent is recorded, as rclone was about to read it.
    if (db != nullptr && folder && read_before)
      record_sent(*db,
                  {sent_entry(task, folder->id, task.local_path, task.target_path, *read_before)});
    // The new version is complete: the old one on another member goes, so
    // the pool holds one copy of the file; its entry goes once it is gone.
    if (holder && holder->member != task.target_remote &&
        remove_pool_copy(context.rclone, holder->member, holder->entry.cloud_path) && db != nullptr)
      (void)forget_sent_file(*db, holder->entry);
    if (outcome.ran && context.space && !task.target_pool.empty() && outcome.remote.empty())
      context.space->after_upload(task.target_remote, pool_cloud_folder(task));
    rows.finish(TaskStatus::Completed, std::nullopt, shown_size, outcome.duration_ms, outcome.ran,
                outcome.remote, outcome.unreachable);
    return;
  }

  // Removed while rclone read it: not a failure of the upload.
  if (dropped_as_gone(task, db)) {
    report(context, task, JobEnd::Dropped, std::nullopt, false);
    return;
  }
  if (path_is_gone(task.local_path)) {
    const std::string message = missing_source_advice(local_path);
    log_error(kTarget, "✗ Fallo permanente: {} — {}", local_path, message);
    rows.finish(TaskStatus::Failed, message, shown_size, outcome.duration_ms, false,
                outcome.remote);
    return;
  }
  const std::string error_text = output.error_summary && !is_blank(*output.error_summary)
                                     ? *output.error_summary
                                     : "Error desconocido de rclone";
  const std::vector<std::string> names = names_given_to_rclone(task);
  const std::vector<std::string>& listed = outcome.listed;
  // The remote gave no hash of what it received (it stopped answering
  // during rclone's check): a connection problem, whatever rclone's last
  // words, and the member it went to may hold the whole file.
  const bool hash_unread = says_destination_hash_unread(error_text, output.log, names, listed);
  const std::string message = hash_unread ? advice_for(AdviceFamily::Connection, error_text)
                                          : humanize_rclone_error(error_text, names, listed);
  // A pool member without room: the next member with room takes the file,
  // and only when none does is it a failure, kept as the pool's.
  const bool pooled_file =
      kind == SyncPathKind::File && !task.target_pool.empty() && db != nullptr && context.space;
  if (pooled_file && says_out_of_room(error_text, names, listed)) {
    if (handed_to_next_member(task, context, *db, holder)) return;
    log_error(kTarget, "✗ Fallo permanente: {} — {}", local_path, message);
    rows.finish(TaskStatus::Failed, message, shown_size, outcome.duration_ms, false,
                outcome.remote);
    QueueTask unplaced = task;
    unplaced.target_remote = task.target_pool;
    unplaced.last_error = message;
    if (auto stored = store_unplaced_task(*db, unplaced); !stored)
      log_warn(kJbodTarget, "No se pudo guardar la tarea sin miembro: {}", stored.error());
    return;
  }
  // rclone read the file while it changed: the next attempt reads it anew,
  // as after "source file is being updated".
  const bool changed_while_read = read_before &&
                                  says_corrupted_in_transfer(error_text, names, listed) &&
                                  file_stamp(task.local_path) != read_before;
  // A member that refused the connection holds no file it was never given:
  // the next member that takes work gets it now, rather than once this
  // one's breaker has opened (a file it holds waits for it, as does one it
  // may have received whole).
  if (pooled_file && is_connection_advice(message) && !hash_unread) {
    if (std::optional<QueueTask> next = move_held_pool_task(task, context)) {
      report(context, task, JobEnd::Replaced, std::nullopt, false, {}, {task.target_remote});
      context.queue->enqueue_after(std::move(*next), std::chrono::milliseconds(0));
      return;
    }
  }
  if (task.retry_count < task.max_retries &&
      (is_transient_error(error_text, names, listed) || changed_while_read || hash_unread)) {
    retry_later(task, context, db, message);
    return;
  }

  log_error(kTarget, "✗ Fallo permanente: {} — {}", local_path, message);
  rows.finish(TaskStatus::Failed, message, shown_size, outcome.duration_ms, false, outcome.remote);
}

}  // namespace vk
