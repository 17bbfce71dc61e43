// The copy of a folder: the whole rule at its start, the catch-up, a folder
// moved in or come back, the timers' runs and "Sync now". It sends what the
// rule's watcher would send, file by file: the walk of the folder with the
// rule's filter picks the files, the conflict policy settles each file whose
// remote copy changed since its last upload, and rclone gets the list.
#include "queue/folder_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

#include "lib/files.h"
#include "lib/folder_walk.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "queue/in_flight.h"
#include "queue/queue.h"
#include "rclone/accounts.h"
#include "rclone/arguments.h"
#include "rclone/errors.h"
#include "records/rclone_answers.h"
#include "storage/sent_record.h"
#include "storage/tasks.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zadurivud_ivo::queue";

// A name rclone 1.60 lists in a form other than its own bytes matches no
// line of the list, and the copy would find nothing to send for it: a
// control character or DEL (a line break or a carriage return besides) is
// listed as its symbol ("␉" for a TAB), and a name holding one of those
// symbols, or rclone's quote "‛", is listed with that quote before it.
bool listable(std::string_view relative) {
  for (std::size_t i = 0; i < relative.size(); ++i) {
    const auto byte = static_cast<unsigned char>(relative[i]);
    if (byte < 0x20 || byte == 0x7f) return false;
    if (byte != 0xe2 || i + 2 >= relative.size()) continue;
    const auto second = static_cast<unsigned char>(relative[i + 1]);
    const auto third = static_cast<unsigned char>(relative[i + 2]);
    // U+2401 to U+241F and U+2421, the symbols of C0 and DEL; U+201B.
    if (second == 0x90 && ((third >= 0x81 && third <= 0x9f) || third == 0xa1)) return false;
    if (second == 0x80 && third == 0x9b) return false;
  }
  return true;
}

// The remote copies below the target, by their path below it; none when
// they cannot be listed (the WARN line says so). A target not there yet
// holds none.
std::optional<std::unordered_map<std::string, std::string>> remote_times(const RcloneRun& run,
                                                                         const QueueTask& task) {
  const auto not_applied = [&](const std::string& cause) {
    log_warn(kTarget,
             "Regla '{}': no se pudo listar {}:{}; la política de conflictos '{}' no se aplicó "
             "a esta copia: {}",
             task.rule_id, task.target_remote, utf8_lossy(task.target_path), task.conflict_strategy,
             cause);
    return std::nullopt;
  };
  auto spec = remote_spec(task.target_remote, task.target_path);
  if (!spec) return not_applied(spec.error());
  auto entries = list_files_below(run, *spec, true);
  if (!entries) return not_applied(entries.error());
  std::unordered_map<std::string, std::string> times;
  for (RemoteFileInfo& entry : *entries)
    times.emplace(std::move(entry.Path), std::move(entry.ModTime));
  return times;
}

// The list handed to rclone: a file of our own, created exclusively,
// readable by us alone, gone once the copy has ended.
class FileList {
 public:
  static Result<FileList> write(const std::vector<const SendableFile*>& files) {
    std::error_code unusable;
    fs::path folder = fs::temp_directory_path(unusable);
    if (unusable) folder = "/tmp";
    std::string pattern = (folder / "veltrimak-copy-XXXXXX").native();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0)
      return fail(fmt::format("No se pudo crear la lista de archivos: {}", os_error(errno)));
    FileList list(pattern);
    std::string text;
    for (const SendableFile* file : files) {
      text += file->relative;
      text += '\n';
    }
    auto written = write_all(fd, text);
    ::close(fd);
    if (!written)
      return fail(fmt::format("No se pudo escribir la lista de archivos: {}", written.error()));
    return list;
  }
  FileList(FileList&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  FileList(const FileList&) = delete;
  FileList& operator=(const FileList&) = delete;
  ~FileList() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }

 private:
  explicit FileList(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// A file of this copy's task, to be sent by a task of its own: the same
// rule and target, the file's path and its place below the target.
QueueTask own_task(const QueueTask& copy, const SendableFile& file) {
  QueueTask own = replacement_task(copy);
  own.local_path = file.path;
  own.target_path = joined_target(copy.target_path, file.relative);
  own.refused_members.clear();
  own.mount_key = task_mount_key(file.path, copy.rule_folder);
  return own;
}

// Stored (so the status counts it) and queued; it waits for the copy, which
// holds its file, to end.
void send_on_its_own(const JobContext& context, QueueTask own, Database* db) {
  if (db != nullptr) (void)enqueue_task(*db, own);
  context.queue->enqueue_after(std::move(own), std::chrono::milliseconds(0));
}

// A file the copy could not send (`message` says why): a `failed` history
// row with the copy's id, so that the copy does not count as its upload,
// and a task of its own, which runs, retries or fails as a single file's
// upload does.
void leave_to_own_task(const JobContext& context, const QueueTask& task, Database* db,
                       const std::filesystem::path& folder, const SendableFile& file,
                       const std::string& message) {
  const std::string shown = lossy_path(file.path);
  log_warn(kTarget, "Copia de {}: {} no se copió ({}); se sube por separado", lossy_path(folder),
           shown, message);
  if (db != nullptr)
    (void)insert_transfer(*db, TransferRecord{task.id, history_name(file), shown,
                                              task.target_remote, "failed", file.size, 0, message});
  send_on_its_own(context, own_task(task, file), db);
}

// Whether the copy is a pool member's share, whose files the member refuses
// for want of room go to the pool's other members.
bool pool_share(const JobContext& context, const QueueTask& task) {
  return context.space && !task.target_pool.empty();
}

// A copy that failed only on files of its own list (gone after the walk,
// unreadable, refused by the remote) sent every other file. Those that are
// gone have nothing left to send; those a pool member refused for want of
// room go to `out_of_room`, for the pool's copy to place; each of the rest
// is left to a task of its own. The files left out, by their path below the
// folder; none when the log blames anything else.
std::optional<std::vector<std::string>> leave_failed_files(
    const JobContext& context, const QueueTask& task, Database* db,
    const std::filesystem::path& folder, const RcloneOutput& output,
    const std::vector<const SendableFile*>& listed, std::vector<std::string>& out_of_room) {
  std::unordered_map<std::string_view, const SendableFile*> by_name;
  for (const SendableFile* file : listed) by_name.emplace(file->relative, file);
  auto failed =
      failed_copy_files(output.log, [&](std::string_view name) { return by_name.contains(name); });
  if (!failed) return std::nullopt;
  const std::string folder_text = lossy_path(folder);
  const std::string given[] = {folder.native(), task.target_remote + ":" + task.target_path};
  std::vector<std::string> left;
  std::size_t gone = 0;
  for (const FailedCopyFile& failure : *failed) {
    const SendableFile& file = *by_name.at(failure.name);
    left.push_back(file.relative);
    if (path_is_gone(file.path)) {
      ++gone;
      continue;
    }
    const std::string object[] = {file.relative};
    if (pool_share(context, task) && says_out_of_room(failure.error, given, object)) {
      out_of_room.push_back(file.relative);
      continue;
    }
    leave_to_own_task(context, task, db, folder, file,
                      humanize_rclone_error(failure.error, given, object));
  }
  if (gone > 0)
    log_info(kTarget, "Copia de {}: {} archivos ya no existían al copiarlos; el resto se copió",
             folder_text, gone);
  return left;
}
// A file the copy left out because keep_both could not move its remote
// copy aside goes on as the single file's upload would after that failure:
// the attempt promised when the remote did not answer comes, after its
// delay, and any other cause ends its own row failed, counted in the status.
void rename_failed_on_its_own(const JobContext& context, QueueTask own, const ConflictCheck& check,
                              const std::string& message, Database& db) {
  if (check.transient && own.retry_count < own.max_retries) {
    schedule_retry(own, context, &db, check.detail);
    return;
  }
  log_error(kTarget, "✗ Fallo permanente: {} — {}", lossy_path(own.local_path), message);
  own.status = TaskStatus::Failed;
  own.last_error = message;
  (void)enqueue_task(db, own);
}

// The record's entry of the file at the cloud path this copy gives it on the
// task's remote; none when it holds none there.
const SentFile* recorded_here(const CopyRecord& record, const QueueTask& task,
                              const SendableFile& file) {
  const SentFile* entry = record.target.at(file.path.native(), task.target_remote);
  if (entry == nullptr || entry->cloud_path != joined_target(task.target_path, file.relative))
    return nullptr;
  return entry;
}

// The note of the file an earlier copy found at the cloud path this copy
// gives it on the task's remote (a size-only remote); none otherwise.
const SentNote* found_here(const CopyRecord& record, const QueueTask& task,
                           const SendableFile& file) {
  const auto found = record.found.find(found_key(task.target_remote, file.path.native()));
  if (found == record.found.end() ||
      found->second.cloud_path != joined_target(task.target_path, file.relative))
    return nullptr;
  return &found->second;
}

// Whether the file changed since the record's entry of it at the task's
// remote, or since a copy found it there; a file the record does not hold
// there is left to rclone.
bool changed_since_recorded(const CopyRecord& record, const QueueTask& task,
                            const SendableFile& file) {
  if (const SentFile* entry = recorded_here(record, task, file))
    return changed_since_sent(*entry, walk_stamp(file));
  const SentNote* found = found_here(record, task, file);
  return found != nullptr && FileStamp{found->size, found->modified_ns} != walk_stamp(file);
}

// A file an earlier copy found at a remote that the walk no longer finds
// below the copied folder: its note has nothing more to say.
void forget_found_gone(Database* db, const CopyRecord& record, const std::filesystem::path& folder,
                       const std::vector<SendableFile>& files) {
  if (db == nullptr || record.found.empty()) return;
  std::unordered_set<std::string_view> walked;
  for (const SendableFile& file : files) walked.insert(file.path.native());
  std::vector<SentNote> gone;
  for (const auto& [key, note] : record.found)
    if (path_within(note.local_path, folder, true) && !walked.contains(note.local_path))
      gone.push_back(note);
  if (!gone.empty()) drop_notes(*db, gone);
}

// What the conflict check knows of the copy at the file's cloud path: a
// copy found there counts as known from when it was found.
CopyOrigin origin_of(const CopyRecord& record, const QueueTask& task, const SendableFile& file,
                     const std::string& target_path) {
  CopyOrigin origin = record.target.origin(file.path.native(), task.target_remote, target_path);
  if (!origin.ours)
    if (const SentNote* found = found_here(record, task, file)) origin.ours = note_as_entry(*found);
  return origin;
}

// The note of the file as the walk read it, going to its place on the
// task's remote, checked later with one listing of the task's cloud folder.
SentNote walked_note(const CopyRecord& record, const QueueTask& task, const SendableFile& file,
                     NoteKind kind = NoteKind::Sending) {
  SentNote note = sending_note(task, record.folder ? record.folder->id : 0, file.path,
                               joined_target(task.target_path, file.relative), task.target_path,
                               walk_stamp(file));
  note.kind = kind;
  return note;
}

// What `files` are about to be handed to rclone, noted first; the notes
// written.
std::vector<SentNote> note_handed(Database* db, const CopyRecord& record, const QueueTask& task,
                                  const std::vector<const SendableFile*>& files) {
  std::vector<SentNote> notes;
  if (db == nullptr || !record.folder || files.empty()) return notes;
  notes.reserve(files.size());
  for (const SendableFile* file : files) notes.push_back(walked_note(record, task, *file));
  note_in_flight(*db, notes);
  return notes;
}

// After a run: the notes of the files it sent nothing of go, and the files
// it found already at a size-only remote are noted as such.
void settle_notes(Database* db, const CopyRecord& record, const QueueTask& task,
                  const std::vector<const SendableFile*>& unsent,
                  const std::vector<const SendableFile*>& found) {
  if (db == nullptr || !record.folder) return;
  std::vector<SentNote> notes;
  for (const SendableFile* file : unsent) notes.push_back(walked_note(record, task, *file));
  if (!notes.empty()) drop_notes(*db, notes);
  notes.clear();
  for (const SendableFile* file : found)
    notes.push_back(walked_note(record, task, *file, NoteKind::Found));
  if (!notes.empty()) note_in_flight(*db, notes);
}

// The listed files a run's log says rclone sent.
std::unordered_set<const SendableFile*> copied_of(const RcloneOutput& output,
                                                  const std::vector<const SendableFile*>& listed) {
  std::unordered_map<std::string_view, const SendableFile*> by_name;
  for (const SendableFile* file : listed) by_name.emplace(file->relative, file);
  std::unordered_set<const SendableFile*> copied;
  for (const std::string& name : copied_files(output.log)) {
    if (const auto found = by_name.find(name); found != by_name.end()) copied.insert(found->second);
  }
  return copied;
}

// What a run that succeeded for `listed` (but `left_out`) leaves recorded:
// each file rclone's log names as copied, with the size and time the walk
// read, even when it has gone since (its removal then deletes that copy);
// a file still as the walk found it that rclone left as it was keeps the
// entry it had (its copy is the one sent then), and without one is
// recorded now, unless rclone compares sizes alone there: a copy of the
// same size may hold other bytes, so it is only noted as found there
// (`found`). A file rclone sent nothing of is in `unsent`; one that changed
// while it was read gets no entry (what arrived is not known). `forced`:
// the run sent every file still there whatever rclone compared.
void note_arrived(const CopyRecord& record, const QueueTask& task,
                  const std::vector<const SendableFile*>& listed,
                  const std::vector<std::string>& left_out, const RcloneOutput& output, bool forced,
                  SyncOutcome& outcome, std::vector<SentFile>& entries,
                  std::vector<const SendableFile*>& unsent,
                  std::vector<const SendableFile*>& found) {
  const std::unordered_set<std::string_view> left(left_out.begin(), left_out.end());
  const auto copied = copied_of(output, listed);
  for (const SendableFile* file : listed) {
    if (left.contains(file->relative)) continue;
    const auto now = file_stamp(file->path);
    const bool as_walked = now == walk_stamp(*file);
    const bool sent = copied.contains(file) || (forced && as_walked);
    if (sent) {
      outcome.sent_bytes += file->size;
      if (now && !as_walked) continue;
    } else {
      unsent.push_back(file);
      if (!as_walked) continue;
      const SentFile* entry = recorded_here(record, task, *file);
      if (entry != nullptr && matches_sent(*entry, walk_stamp(*file))) {
        outcome.recorded.push_back(file->relative);
        continue;
      }
      if (record.size_only()) {
        found.push_back(file);
        continue;
      }
    }
    outcome.recorded.push_back(file->relative);
    if (record.folder)
      entries.push_back(sent_entry(task, record.folder->id, file->path,
                                   joined_target(task.target_path, file->relative),
                                   walk_stamp(*file)));
  }
}

// One rclone `copy --files-from-raw` of `listed` (`args` before the list).
// A run whose only errors are files of its own list is a success for the
// others, with those it failed on in `left_out`.
SyncOutcome copy_listed(const JobContext& context, const QueueTask& task,
                        const std::filesystem::path& folder,
                        const std::vector<const SendableFile*>& listed,
                        std::vector<std::string> args, Database* db) {
  auto list = FileList::write(listed);
  if (!list) return {fail(list.error()), 0};
  args.push_back("--files-from-raw");
  args.push_back(list->path());
  SyncOutcome outcome =
      run_transfer(context.rclone, args, task.target_remote, context.bandwidth_limit);
  // Ended by the program's end, the run's errors are the end's, not the
  // files'.
  if (outcome.output && !outcome.output->success && !cut_by_end(context)) {
    if (auto left = leave_failed_files(context, task, db, folder, *outcome.output, listed,
                                       outcome.out_of_room)) {
      outcome.output->success = true;
      outcome.output->error_summary.reset();
      outcome.left_out = std::move(*left);
    } else {
      for (const SendableFile* file : listed) outcome.listed.push_back(file->relative);
    }
  }
  return outcome;
}

}  // namespace

std::string joined_target(const std::string& base, const std::string& relative) {
  if (base.empty()) return relative;
  return base.ends_with('/') ? base + relative : base + "/" + relative;
}

std::string found_key(const std::string& remote, const std::string& local_path) {
  return remote + '\n' + local_path;
}

std::function<bool()> size_only_at(const JobContext& context, const std::string& remote) {
  auto known = std::make_shared<std::optional<bool>>();
  return [comparisons = context.comparisons, rclone = context.rclone, remote, known] {
    if (!*known) *known = !comparisons || comparisons->compares_by_size_only(rclone, remote);
    return **known;
  };
}

CopyRecord read_copy_record(const JobContext& context, const QueueTask& task, Database* db) {
  CopyRecord record;
  if (db == nullptr) return record;
  record.folder = folder_for_sending(*db, task.rule_id, task.rule_folder);
  if (record.folder) record.target = load_target_record(*db, task, record.folder->id);
  if (record.folder) {
    auto found = sent_notes_of_target(*db, task.rule_id, record.folder->id, task.target_pool,
                                      task.target_pool.empty() ? task.target_remote : "",
                                      NoteKind::Found);
    if (found)
      for (SentNote& note : *found)
        record.found.emplace(found_key(note.remote, note.local_path), std::move(note));
  }
  record.size_only = size_only_at(context, task.target_remote);
  return record;
}

std::vector<SendableFile> settled_files(std::vector<SendableFile> files, const JobContext& context,
                                        const QueueTask& task, ConflictStrategy strategy,
                                        Database& db, const CopyRecord& record) {
  // Nothing to settle: no copy there is another folder's, and the strategy
  // lets this folder's files replace their copies.
  if (strategy == ConflictStrategy::KeepLocal && record.target.others_by_cloud.empty())
    return files;
  const RcloneRun run = context.rclone.without_password();
  const auto times = remote_times(run, task);
  if (!times || times->empty()) return files;
  std::vector<SendableFile> sent;
  sent.reserve(files.size());
  for (SendableFile& file : files) {
    const auto remote = times->find(file.relative);
    if (remote == times->end()) {
      sent.push_back(std::move(file));
      continue;
    }
    const std::string target_path = joined_target(task.target_path, file.relative);
    const ConflictCheck check = settle_conflict(
        run, file.path, task.target_remote, target_path, strategy, remote->second,
        origin_of(record, task, file, target_path), db);
    if (check.outcome == ConflictOutcome::Upload) {
      sent.push_back(std::move(file));
      continue;
    }
    if (check.outcome == ConflictOutcome::SameFile) {
      if (check.take_over && record.folder)
        take_over_copy(db, task, record.folder->id, file.path, *check.take_over);
      continue;
    }
    // The end refuses the runs that move copies aside: the whole copy runs
    // again at the next start.
    if (cut_by_end(context)) break;
    const std::string shown = lossy_path(file.path);
    const std::string message =
        conflict_message(check.outcome, shown, task.target_remote, target_path, check.detail);
    // This row keeps the copy from counting as the file's upload, so that the
    // file's own task below still finds the remote edit.
    (void)insert_transfer(db, TransferRecord{task.id, history_name(file), shown, task.target_remote,
                                             "failed", file.size, 0, message});
    if (check.outcome == ConflictOutcome::RenameFailed)
      rename_failed_on_its_own(context, own_task(task, file), check, message, db);
  }
  return sent;
}

bool cut_by_end(const JobContext& context) { return context.queue && context.queue->closed(); }

SyncOutcome cut_off() { return SyncOutcome{fail("Copia cortada por el cierre"), 0}; }

SyncOutcome nothing_sent() {
  RcloneOutput none;
  none.success = true;
  none.exit_code = 0;
  return SyncOutcome{std::move(none), 0, false};
}

std::string history_name(const SendableFile& file) {
  return utf8_lossy(last_component(file.path).value_or("unknown"));
}

SyncOutcome send_files(const JobContext& context, const QueueTask& task,
                       const std::filesystem::path& folder, const std::vector<SendableFile>& files,
                       Database* db, const CopyRecord& record) {
  SyncOutcome outcome = nothing_sent();
  auto local = local_path_arg(folder.native());
  if (!local) return {fail(local.error()), 0};
  auto spec = remote_spec(task.target_remote, task.target_path);
  if (!spec) return {fail(spec.error()), 0};
  std::vector<const SendableFile*> changed;
  std::vector<const SendableFile*> compared;
  std::vector<const SendableFile*> unlisted;
  for (const SendableFile& file : files) {
    if (!listable(file.relative))
      unlisted.push_back(&file);
    else
      (changed_since_recorded(record, task, file) ? changed : compared).push_back(&file);
  }
  std::vector<SentFile> entries;
  std::vector<const SendableFile*> unsent;
  std::vector<const SendableFile*> found;
  const auto settle = [&] {
    if (db == nullptr) return;
    record_sent(*db, entries);
    settle_notes(db, record, task, unsent, found);
  };
  // What each run adds to the copy's outcome; the last run's output stands
  // for the copy.
  const auto take = [&](SyncOutcome run) {
    for (std::string& name : outcome.left_out) run.left_out.push_back(std::move(name));
    for (std::string& name : outcome.out_of_room) run.out_of_room.push_back(std::move(name));
    for (std::string& name : outcome.recorded) run.recorded.push_back(std::move(name));
    run.sent_bytes += outcome.sent_bytes;
    run.ran = run.ran || outcome.ran;
    outcome = std::move(run);
  };
  // Two runs at most: rclone's comparison sees only size and time on some
  // remotes, so a file that changed since it was sent goes whatever it
  // would compare; the others are left to it.
  for (const auto* part : {&changed, &compared}) {
    if (part->empty()) continue;
    const bool forced = part == &changed;
    std::vector<std::string> args{"copy", *local, *spec};
    if (forced) args.push_back("--ignore-times");
    const std::vector<SentNote> handed = note_handed(db, record, task, *part);
    SyncOutcome run = copy_listed(context, task, folder, *part, std::move(args), db);
    // Whatever rclone answered, it wrote nothing of the list after this.
    if (db != nullptr) note_run_ended(*db, handed);
    // A run rclone ended with an error leaves its notes: what it sent of
    // them is not known.
    if (!run.output || !run.output->success) {
      settle();
      return run;
    }
    note_arrived(record, task, *part, run.left_out, *run.output, forced, run, entries, unsent,
                 found);
    take(std::move(run));
  }
  // One by one, under the names a list cannot carry, each sent whatever
  // rclone would compare; a run of one file fails that file alone.
  for (const SendableFile* file : unlisted) {
    auto one = local_path_arg(file->path.native());
    auto one_spec =
        remote_spec(task.target_remote, joined_target(task.target_path, file->relative));
    if (!one || !one_spec) continue;
    const std::vector<SentNote> handed = note_handed(db, record, task, {file});
    SyncOutcome single =
        run_transfer(context.rclone, {"copyto", *one, *one_spec, "--no-traverse", "--ignore-times"},
                     task.target_remote, context.bandwidth_limit);
    if (db != nullptr) note_run_ended(*db, handed);
    if ((!single.output || !single.output->success) && cut_by_end(context)) {
      settle();
      return cut_off();
    }
    if (single.output && !single.output->success) {
      outcome.left_out.push_back(file->relative);
      const std::string given[] = {file->path.native(), *one_spec};
      const std::string error =
          single.output->error_summary.value_or("Error desconocido de rclone");
      if (pool_share(context, task) && says_out_of_room(error, given))
        outcome.out_of_room.push_back(file->relative);
      else if (!path_is_gone(file->path))
        leave_to_own_task(
            context, task, db, folder, *file,
            humanize_rclone_error(
                single.output->error_summary.value_or("Error desconocido de rclone"), given));
      continue;
    }
    if (single.output)
      note_arrived(record, task, {file}, {}, *single.output, true, single, entries, unsent, found);
    take(std::move(single));
  }
  settle();
  return outcome;
}

SyncOutcome copy_folder(const JobContext& context, const QueueTask& task, ConflictStrategy strategy,
                        Database* db) {
  const auto start = std::chrono::steady_clock::now();
  fs::path folder = task.local_path.lexically_normal();
  if (folder.has_relative_path() && !folder.has_filename()) folder = folder.parent_path();

  std::vector<SendableFile> files = sendable_files(folder, WatchFilter{task.filter_preset, {}});
  const CopyRecord record = read_copy_record(context, task, db);
  forget_found_gone(db, record, folder, files);
  SyncOutcome outcome;
  if (!task.target_pool.empty() && db != nullptr) {
    outcome = copy_folder_to_pool(context, task, strategy, *db, folder, std::move(files), record);
  } else {
    const std::size_t walked = files.size();
    if (db != nullptr && !files.empty())
      files = settled_files(std::move(files), context, task, strategy, *db, record);
    if (cut_by_end(context)) return cut_off();
    log_debug(kTarget, "Copia de {}: {} archivos, {} apartados por conflicto", lossy_path(folder),
              files.size(), walked - files.size());
    outcome = send_files(context, task, folder, files, db, record);
  }
  outcome.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  return outcome;
}

}  // namespace vk
