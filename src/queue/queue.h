// The upload side of the sync engine: the task channel and its `TaskQueue`
// handle (storing, sending, pausing, delayed re-sends), the workers that run
// at most `max_workers` transfer jobs at once (one per copy, a share per
// remote, what each remote's circuit breaker lets through), the job itself
// (conflict check, rclone `copyto`, token repair, outcome rows), the retry
// policy and the re-run of rows stored by an earlier run of the program.
//
// Every loop here is a blocking function meant for a thread of its own;
// closing the queue ends them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/channel.h"
#include "lib/result.h"
#include "queue/circuit_breaker.h"
#include "queue/record.h"
#include "rclone/accounts.h"
#include "rclone/context.h"
#include "rclone/runner.h"
#include "records/queue_task.h"
#include "storage/sqlite.h"

namespace vk {

inline constexpr std::size_t kTaskChannelSlots = 1000;
using TaskChannel = Channel<QueueTask>;

// ---- task records -------------------------------------------------------------

// A random UUID version 4, lower-case and hyphenated.
std::string new_task_id();
// UTC as RFC 3339 with "+00:00" and 0, 3, 6 or 9 fraction digits, as many as
// the value needs: "2025-03-01T09:15:02.123456789+00:00".
std::string task_timestamp(std::chrono::system_clock::time_point when);
std::string task_timestamp_now();

// ---- the queue handle -----------------------------------------------------------

// The one handle through which tasks reach the workers. Shared by the
// orchestrator, the workers and the start-up step.
class TaskQueue {
 public:
  // `db_path` is the database file the rows go to (opened with a plain,
  // short-lived connection per write).
  TaskQueue(std::shared_ptr<TaskChannel> channel, std::filesystem::path db_path);
  ~TaskQueue();
  TaskQueue(const TaskQueue&) = delete;
  TaskQueue& operator=(const TaskQueue&) = delete;

  // Stores the task's row (insert, or status/retry count/last error of an
  // existing id; a storage failure is silent) and sends the task, waiting
  // while the channel is full. Fails with "Error al encolar tarea: {}" once
  // the queue is closed; the row then stays as written.
  Result<void> enqueue(QueueTask task);

  // Hands `task` to `enqueue` once `delay` has passed, from a timer thread,
  // so that no worker waits for it. Dropped when the queue closes first.
  void enqueue_after(QueueTask task, std::chrono::milliseconds delay);

  // While paused the workers start no new job; a running job finishes.
  void set_paused(bool paused);
  bool paused() const;
  // Waits until the queue is not paused; false when it closed meanwhile.
  bool wait_until_running() const;

  // A job's start (its row marked `in_progress`): `step` runs unless the
  // queue is closed, under the lock `close` takes, so once `close` has
  // returned no row becomes `in_progress`. False when closed.
  bool begin_job(const std::function<void()>& step);

  // Closes the channel (the workers end once their jobs do) and stops the
  // timer. Also done by the destructor.
  void close();
  bool closed() const;

  const std::shared_ptr<TaskChannel>& channel() const { return channel_; }
  const std::filesystem::path& db_path() const { return db_path_; }

 private:
  struct Timer;
  struct Gate;
  std::shared_ptr<TaskChannel> channel_;
  std::filesystem::path db_path_;
  std::unique_ptr<Gate> gate_;
  std::unique_ptr<Timer> timer_;
};

// A queue around a new 1000-slot task channel.
std::shared_ptr<TaskQueue> make_task_queue(std::filesystem::path db_path);

// ---- retry policy -------------------------------------------------------------------

// True when the text names a failure worth another attempt, read with
// `names` (the paths and remote specs the run was given) and `objects` (a
// copy's list) blanked out as the advice reads it (`blank_rclone_names`):
// whatever `humanize_rclone_error` advises as a connection problem or a rate
// limit, and time-outs, refused or reset connections, 429, 503, a source
// file still being written …, in any case.
bool is_transient_error(std::string_view error_text, std::span<const std::string> names = {},
                        std::span<const std::string> objects = {});
// True when rclone's text, with `names` and `objects` blanked, says that
// what arrived is not what it read ("corrupted on transfer", a hash that
// differs): worth another attempt when the file changed since the job read
// it, as a file still being written is.
bool says_corrupted_in_transfer(std::string_view error_text,
                                std::span<const std::string> names = {},
                                std::span<const std::string> objects = {});
// min(5·2^n, 300) s with ±20 % spread from the clock's nanoseconds; at least 1 s.
std::chrono::seconds retry_delay_secs(std::uint32_t attempt);

// ---- stored rows -------------------------------------------------------------------

// For the setup step of the first instance only, before the workers start:
// rows a crash left `in_progress` become `pending`. Rows changed.
Result<std::int64_t> reclaim_crashed_tasks(Database& db);

// Every stored `pending` and `retry_pending` row, oldest first, rebuilt with
// its attempt count, its rule's current conflict strategy and folder, and
// the rule's pool when its remote is a member of one of the rule's pool
// targets. A row whose rule no longer exists is removed and left out.
Result<std::vector<QueueTask>> load_stored_tasks(Database& db);

// The `pending` rows of one remote, oldest first, at most `limit`, rebuilt
// as `load_stored_tasks` rebuilds them.
Result<std::vector<QueueTask>> load_remote_pending_tasks(Database& db, const std::string& remote,
                                                         std::uint32_t limit);

// Reads the stored rows now (so rows written later are never taken twice)
// and hands them to the queue: `pending` ones at once, `retry_pending` ones
// after their attempt's delay. Call once, after the workers have started.
Result<std::size_t> requeue_stored_tasks(
    TaskQueue& queue, Database& db,
    const std::function<std::chrono::seconds(std::uint32_t)>& retry_delay = retry_delay_secs);

// ---- uploads stalled on a connection problem ---------------------------------------

// The start of the advice a connection problem gets ("Problema de conexión.
// Se reintentará automáticamente.").
inline constexpr std::string_view kConnectionAdvicePrefix = "Problema de conexión";
bool is_connection_advice(std::string_view message);

// How many stalled uploads one answer of a remote sends again at most.
inline constexpr std::size_t kStalledBatchSize = 100;

// Whether a task still fits its rule; a fitting one takes the rule's
// current conflict strategy.
using TaskFitCheck = std::function<bool(Database& db, QueueTask& task)>;
using StalledTaskCheck = TaskFitCheck;

// Uploads that used up their attempts on a connection problem go again once
// their remote answers: when a transfer or a deletion there succeeds, the
// oldest of them (at most `kStalledBatchSize`) are stored as `pending`
// again and queued, keeping their attempt count, so each gets one attempt
// per answer. No new batch goes while one of the last is still `pending`;
// a task that no longer fits (`check`) or that a later row replaced is left
// as it is.
class StalledTasks {
 public:
  StalledTasks(std::shared_ptr<TaskQueue> queue, StalledTaskCheck check);
  // The number sent again.
  std::size_t remote_answered(const std::string& remote);
  // One of them, the oldest that fits, sent again to find out whether the
  // remote answers, unless those sent last for it have not all ended yet
  // (pending, waiting for a retry or running). The task sent, if one went.
  std::optional<QueueTask> probe(const std::string& remote);

 private:
  std::vector<QueueTask> send_again(const std::string& remote, std::size_t limit,
                                    bool (*last_still_out)(Database&,
                                                           const std::vector<std::string>&));

  std::shared_ptr<TaskQueue> queue_;
  StalledTaskCheck check_;
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> last_batch_;  // task ids by remote
};

// ---- conflict check -------------------------------------------------------------------

enum class ConflictStrategy { KeepLocal, KeepNewest, KeepBoth, AskUser };
// Exact, case-sensitive; any unknown text is KeepLocal.
ConflictStrategy parse_conflict_strategy(std::string_view text);

enum class ConflictResolutionKind { UploadLocal, RemoteWins, RenameRemote, WaitForUser };
struct ConflictResolution {
  ConflictResolutionKind kind = ConflictResolutionKind::UploadLocal;
  std::string suffix;  // RenameRemote: "_conflict_%Y%m%d_%H%M%S"
};

// Microseconds: finer than any copy's time stamp matters, and wide enough
// for any four-digit year.
using SysTime = std::chrono::sys_time<std::chrono::microseconds>;

// `local_modified` empty (unreadable) counts as earlier than the remote.
ConflictResolution resolve_conflict(ConflictStrategy strategy,
                                    std::optional<SysTime> local_modified, SysTime remote_modified,
                                    std::chrono::system_clock::time_point now =
                                        std::chrono::system_clock::now());

// Where keep_both moves the remote copy: parent, "/", stem, suffix and the
// extension ("docs/report.pdf" → "docs/report_conflict_….pdf").
std::string conflict_rename_path(std::string_view target_path, std::string_view suffix);

// RFC 3339 with any offset, or SQLite's "YYYY-MM-DD HH:MM:SS" (UTC).
std::optional<SysTime> parse_time_text(std::string_view text);

// The file's last modification (a link followed); none when it cannot be read.
std::optional<SysTime> local_modified_time(const std::filesystem::path& path);

// What the check decided for the job.
enum class ConflictOutcome {
  Upload,        // no conflict, or one that the upload settles
  RemoteKept,    // keep_newest: the remote copy is newer; nothing to upload
  AskUser,       // both copies changed; the user decides
  RenameFailed,  // keep_both could not move the remote copy out of the way
  // The file is one the record holds in the cloud as it is: the copy at its
  // path that another folder (or another path) sent, or its own, moved aside
  // there for another folder's file. Nothing to move, nothing to upload.
  SameFile
};
struct ConflictCheck {
  ConflictOutcome outcome = ConflictOutcome::Upload;
  std::string detail;  // RenameFailed: the cause
  // RenameFailed: the rename met a failure worth another attempt (the
  // remote did not answer); `detail` is then its advice alone.
  bool transient = false;
  // SameFile: the other entry the file now has as its own (none: its own
  // entry, of the copy moved aside, stays as it is).
  std::optional<SentFile> take_over{};
};

// What the strategy makes of the remote copy at `target_path`, last
// modified at `remote_modified` (RFC 3339), of the local file, with what
// the record knows of that copy (`origin`): a copy another folder (or
// another file) of the rule sent is the local file when the file's size and
// modification time are that entry's, or when they are those of the file's
// own entry of its copy moved aside from there (SameFile); else it is moved
// aside (keep_both's rename, whatever the strategy) and that entry follows
// it; else nothing under keep_local, when this folder never sent the file
// there, or when the copy has not changed since that upload; else the
// strategy's decision, with keep_both's rename of the remote copy done
// (`run`: no password).
ConflictCheck settle_conflict(const RcloneRun& run, const std::filesystem::path& local_path,
                              const std::string& remote, const std::string& target_path,
                              ConflictStrategy strategy, std::string_view remote_modified,
                              const CopyOrigin& origin, Database& db);

// What the user reads for a file the check kept from its upload (the
// history's and the task's error text); `detail` is RenameFailed's cause.
std::string conflict_message(ConflictOutcome outcome, const std::string& local_path,
                             const std::string& remote, const std::string& target_path,
                             const std::string& detail = {});

// The check for one task before its upload to `remote` (the task's, or the
// pool member that holds the file), without the password: the record of
// what `folder_id` sent, then, when it has something to compare, one
// listing of the remote path, whose first entry is the remote copy, then
// `settle_conflict`. Nothing without a database or a folder.
ConflictCheck check_conflict(const RcloneContext& rclone, const QueueTask& task,
                             const std::string& remote, ConflictStrategy strategy,
                             std::int64_t folder_id, Database* db);

// ---- storage pools ------------------------------------------------------------------

// The remotes of setting `disabled_remotes`; empty when missing or not a
// JSON array of texts.
std::vector<std::string> read_disabled_remotes(Database& db);

// A member's free bytes as its record says: the setting
// "space_cache_<remote>", used and total bytes joined by ':'. None
// (unlimited) when there is no record or it is not exactly two parts; a part
// that is not a decimal number counts as 0, and used beyond total leaves 0.
std::optional<std::uint64_t> recorded_free_space(Database& db, const std::string& remote);

// A member that refused a file for want of room: when, and the free bytes
// of the last answer of its space before that (none: no answer came this
// run, and the first one after the refusal stands for it).
struct FullMark {
  std::chrono::steady_clock::time_point refused_at;
  std::optional<std::uint64_t> free_before;
};
// The mark after an answer of `free` bytes asked at `asked_at`: none when
// the member takes files again, which is only once `hold` has passed since
// the refusal and only when the answer shows more room than the last one
// before the refusal (a figure that led to a refusal, repeated, is no
// room); a mark without such an answer takes this one as it.
std::optional<FullMark> full_mark_after(const FullMark& mark, std::uint64_t free,
                                        std::chrono::steady_clock::time_point asked_at,
                                        std::chrono::steady_clock::duration hold);

// What the program knows of the pool members' room, beyond their records:
// what was placed on each since its last `about` (so files placed in a row
// do not all see the same old figure), the members that refused a file for
// want of room, which remotes rclone.conf holds, and whether a member's
// breaker lets work through. A member's room is that of its account
// (record "space_cache_<remote>", asked with "about remote:"), except for a
// member whose files lie on this machine (a `local` remote, or an `alias`
// or other wrapper ending in a local folder, as rclone.conf says once it has
// been read): its room is that of the disk the pool's cloud folder is on
// (record "space_cache_<remote>:<folder>", asked about the nearest folder of
// it that exists, `ask_folder_space`). Its loop asks rclone, never while a
// database is held: `about` for a member with no record (at most once per
// start or per 10 minutes), after uploads (at most once a minute) and for a
// member that refused a file (at once, then every 10 minutes);
// `listremotes` and `config dump` whenever rclone.conf changed. A record
// that grows, a member taking files again, or a member added, runs the
// placement hook (files no member took are placed again).
// VELTRIMAK_FULL_MEMBER_SECS (whole seconds, a setting for tests) stands
// for the 10 minutes of a member that refused a file.
class PoolSpace {
 public:
  // `db_path`: where the records are written.
  PoolSpace(RcloneContext rclone, std::filesystem::path db_path);
  ~PoolSpace();
  PoolSpace(const PoolSpace&) = delete;
  PoolSpace& operator=(const PoolSpace&) = delete;

  // The bytes a placement may count on for files of the pool's cloud folder
  // `folder` on `remote`: the record less what was placed there since the
  // last `about` answered; 0 for a member that refused a file (`mark_full`)
  // until that mark ends; none (unlimited) without a record, which asks for
  // one.
  std::optional<std::uint64_t> room(Database& db, const std::string& remote,
                                    std::string_view folder);
  // `room`, waiting first (at most `limit`, while the loop runs) for the
  // answer about a member whose files lie on this machine that has no record
  // of `folder` yet while that question is asked: a whole folder is not
  // handed to a disk whose room nobody has read. Other members answer at
  // once, as `room` does.
  std::optional<std::uint64_t> room_once_read(Database& db, const std::string& remote,
                                              std::string_view folder,
                                              std::chrono::steady_clock::duration limit);
  // `bytes` placed on `remote` in `folder` for the task, counted until it is
  // released.
  void reserve(const std::string& task_id, const std::string& remote, std::string_view folder,
               std::uint64_t bytes);
  // The task's bytes on `remote` (every remote when empty) are no longer in
  // flight; `landed` ones count against the room until the next `about`.
  void release(const std::string& task_id, bool landed, const std::string& remote = {});
  // An upload there failed for want of room: the member (for a member on
  // this machine, its folder) takes nothing for at least 10 minutes, and
  // after that until an answer shows more room than the last one before
  // the refusal (`full_mark_after`); asked at once, and every 10 minutes.
  void mark_full(const std::string& remote, std::string_view folder);
  bool marked_full(const std::string& remote, std::string_view folder) const;
  // A completed upload there: a fresh `about`, at most once a minute.
  void after_upload(const std::string& remote, std::string_view folder);
  // A placement found too little room there: a fresh `about`, at most once
  // per 10 minutes, so a record of a member since emptied does not turn
  // files away for ever.
  void short_of_room(const std::string& remote, std::string_view folder);
  // Whether rclone.conf holds a section of this name, as `listremotes` said
  // last; true while that is not known, or when rclone.conf changed since.
  bool configured(const std::string& remote);
  // True once per listing for each remote: the WARN for a member that is no
  // remote is written once, not for every file.
  bool first_warning_for(const std::string& remote);
  // The breakers of the remotes; a member whose breaker refuses work now is
  // passed over when placing. Without them every member takes work.
  void set_breakers(std::shared_ptr<CircuitBreakers> breakers);
  bool takes_work(const std::string& remote);

  // A member was added to a pool: the placement hook runs on the loop.
  void members_changed();
  void set_placement_hook(std::function<void()> hook);

  // The loop: the questions asked for, the hook when room grew, until `stop`.
  void run(std::stop_token stop);
  // One pass of the loop's work, on the caller's thread (tests, start-up).
  void serve_once();

 private:
  struct State;
  RcloneContext rclone_;
  std::filesystem::path db_path_;
  std::unique_ptr<State> state_;
};

// What a placement on a pool is asked.
struct PoolRequest {
  std::string pool_id;
  std::uint64_t size = 0;
  std::vector<std::string> disabled;  // remotes that receive nothing
  // Members that failed this change of the file for want of room.
  std::vector<std::string> excluded;
  // The member that holds the file: it keeps it while it has room for what
  // the file grew by since the size it holds (unknown: its whole size).
  std::optional<std::string> holder;
  std::string task_id;  // the reservation's; empty: nothing reserved
  std::optional<std::uint64_t> held_size{};
  // When the only members with room are held back by their breakers, the
  // first of them takes the file, which waits there for it; false: none does.
  bool settle_on_held = true;
  // The pool's cloud folder the file goes below (the rule target's), where
  // a member on this machine is measured.
  std::string cloud_folder{};
};

// The member that takes the file: its holder while it has room (held back
// by its breaker or not), else the first member in fill order with room that
// is enabled, a configured remote (a member that is not is passed over with
// a WARN naming it), not excluded and whose breaker lets work through (see
// `settle_on_held`). Without `space`, a member's room is its record alone,
// and every breaker lets work through. Fails with
// "JBOD '{}' no tiene miembros asignados", "JBOD '{}' no tiene miembros
// activos" or "JBOD '{}' lleno — ningún miembro ({}) tiene espacio para el
// archivo ({}B)".
Result<std::string> place_in_pool(Database& db, PoolSpace* space, const PoolRequest& request);

// The pool's cloud folder a task's path goes below: its target path less
// the names of its path below the rule's folder (a file's parent folder
// when the rule's folder is not known).
std::string pool_cloud_folder(const QueueTask& task);

// What placing the task (of a pool target) asks: a file's size, its holder
// and the task's reservation; a folder's size 0 and no reservation, its job
// placing its files. The members in `refused_members` are excluded.
PoolRequest task_pool_request(Database& db, const QueueTask& task,
                              const std::vector<std::string>& disabled_remotes);

// Places the task (of a pool target, `target_pool` set) on a member: a
// file on the member that holds it while it has room, else the first with
// room (reserved in `space`); a folder on the first usable member, its job
// placing its files (`task_pool_request`). A path no member takes gets the
// ERROR line "JBOD resolver falló para '{}': {}; sin subir: '{}'" (the pool,
// why, the path) and, unless every member is
// disabled, one failed row of the rule, path and pool holding why
// (`store_unplaced_task`); false then. A placed path's such row goes.
bool place_task_in_pool(Database& db, PoolSpace* space, QueueTask& task,
                        const std::vector<std::string>& disabled_remotes);

// The task as a new placement of the same change of its file: a new id and
// time, no attempts and no error; the members that refused the change kept.
QueueTask replacement_task(const QueueTask& task);

// The member of a pool that holds a file, as the record says: its newest
// entry there, with the file's size then.
struct PoolHolding {
  std::string member;
  std::optional<std::uint64_t> size;
  SentFile entry;
};

// The member of the task's pool that holds the task's file sent from the
// folder `folder_id` (0: the folder found at the rule's path now). None when
// the record holds no entry of it there.
std::optional<PoolHolding> pool_holder(Database& db, const QueueTask& task,
                                       std::int64_t folder_id = 0);

// What a member that holds a file needs to take its new version: what it
// grew by, or its whole size when the size held is not known.
std::uint64_t growth_on_holder(std::uint64_t size, const std::optional<std::uint64_t>& held_size);

// One file of a folder placed on a pool.
struct PoolFile {
  std::uint64_t size = 0;
  std::optional<std::string> holder;
  std::vector<std::string> excluded;
  std::optional<std::uint64_t> held_size{};  // as in `PoolRequest`
};
struct PoolFiles {
  // Member and the indexes of the files it takes, in the order chosen.
  std::vector<std::pair<std::string, std::vector<std::size_t>>> groups;
  std::vector<std::size_t> unplaced;
  std::string unplaced_reason;  // the placement's failure for the first of them
};

// The files of a folder on a pool: each held file stays with its holder
// while the holder has room for what it grew by; the others go together to
// the first member with room for all of them, else one by one. Reserved
// under `task_id`.
PoolFiles place_pool_files(Database& db, PoolSpace* space, const std::string& pool_id,
                           const std::string& cloud_folder,
                           const std::vector<std::string>& disabled,
                           const std::vector<PoolFile>& files, const std::string& task_id);

// ---- the transfer job -------------------------------------------------------------------

struct SyncOutcome {
  Result<RcloneOutput> output;  // the last run; an error when rclone could not run
  std::uint64_t duration_ms = 0;
  bool ran = true;  // false: nothing to send, no rclone run (`output` a success)
  // The member of a pool the copy counts as sent to; empty: the task's remote.
  std::string remote{};
  // The pool's members that refused the connection on the way, their files
  // sent to others.
  std::vector<std::string> unreachable{};
  // A folder copy's files that did not arrive (gone meanwhile, or left to
  // tasks of their own), by their paths below the folder.
  std::vector<std::string> left_out{};
  // Those of them that a pool member refused for want of room: the pool's
  // copy places them on the others, no task of their own does.
  std::vector<std::string> out_of_room{};
  // A folder copy's files the record now holds as sent, by their paths
  // below the folder, and the bytes rclone sent.
  std::vector<std::string> recorded{};
  std::uint64_t sent_bytes = 0;
  // The list a failed folder copy handed rclone, by the paths below the
  // folder that its error lines name the files by (the readers' `objects`).
  std::vector<std::string> listed{};
};

// rclone with `args` (a transfer to `remote`), the password and the
// bandwidth limit; after an authentication failure one token repair and one
// more run.
SyncOutcome run_transfer(const RcloneContext& rclone, const std::vector<std::string>& args,
                         const std::string& remote, const std::string& bandwidth_limit);

// The upload of one changed file: rclone `copyto <local> <remote:path>
// --no-traverse --ignore-times` through `run_transfer`, sent whatever
// rclone would compare. The local and the target path go to rclone as their
// own bytes, whether or not they are UTF-8.
SyncOutcome sync_file(const RcloneContext& rclone, const std::filesystem::path& local_path,
                      const std::string& remote, const std::string& target_path,
                      const std::string& bandwidth_limit);

struct JobContext;

// The copy of a folder (the whole rule among them): the files
// `sendable_files` finds under the task's filter preset, less those whose
// remote copy changed since it was sent and that `strategy` keeps (each of
// those gets a `failed` history row of its own with the task's id), handed
// to rclone `copy --files-from-raw`: a file that changed since the record's
// entry of it goes whatever rclone would compare, the others are left to
// rclone's comparison. What arrived is recorded as sent. A copy whose only
// errors are files that went away while it ran counts as a success. On a
// pool target the files are placed on its members first (`place_pool_files`).
SyncOutcome copy_folder(const JobContext& context, const QueueTask& task, ConflictStrategy strategy,
                        Database* db);

// How a job ended, told to those who act on what its remote answered.
enum class JobEnd {
  Completed,  // its row is `completed`
  Failed,     // its row is `failed`, with `message` as the last error
  Retrying,   // a transient failure: the next attempt waits for its delay
  Dropped,    // nothing to send (the file was gone at its turn, a newer
              // task sent it while this retry waited, or the task no longer
              // fits its rule): its row is removed
  Replaced,   // a pool member had no room: a new task places the file on the next
};

struct JobOutcome {
  QueueTask task;
  JobEnd end = JobEnd::Completed;
  std::optional<std::string> message;  // a failure's advice
  bool transferred = false;            // an rclone transfer ran and succeeded
  // Where the work went when not the task's remote (a pool's other member),
  // and the members that refused the connection on the way: their breakers
  // hear it, not the task's remote's.
  std::string remote{};
  std::vector<std::string> unreachable{};
};

using JobOutcomeHook = std::function<void(const JobOutcome& outcome)>;

// How many tasks held back by their remote (its breaker open, or its share
// of the workers taken) wait in memory per remote; the others wait in their
// rows alone until the remote takes work again.
inline constexpr std::size_t kHeldPerRemote = 200;

// Two tasks write the same remote object, whatever rules made them: the
// same pool (whichever members they chose) or the same remote, and one's
// target path is the other's or holds it (a folder copy holds its files).
// Such tasks never run at once.
bool tasks_overlap(const QueueTask& a, const QueueTask& b);

struct WorkerOptions {
  std::uint32_t max_workers = 4;  // 0 is taken as 1
  std::string bandwidth_limit;    // "" or e.g. "512k"
  // The wait before attempt n; tests shorten it.
  std::function<std::chrono::seconds(std::uint32_t)> retry_delay = retry_delay_secs;
  // Told every job's outcome, once its rows are written.
  JobOutcomeHook on_outcome{};
  // The breakers the jobs report to and ask before they start; none: the
  // workers' own.
  std::shared_ptr<CircuitBreakers> breakers{};
  // How many remotes the enabled rules name (none when that cannot be read:
  // the last count stays), among which the workers are shared
  // (`remote_share_admits`). No function: one.
  std::function<std::optional<std::size_t>()> remotes_in_use{};
  std::size_t held_per_remote = kHeldPerRemote;
  // The pool members' room, shared with the placement of new tasks; none:
  // uploads to a pool keep the member they were given.
  std::shared_ptr<PoolSpace> pool_space{};
  // Whether a task still fits its rule as it is now, when its turn comes
  // (a fitting one takes the rule's current settings); none: every task fits.
  TaskFitCheck still_fits{};
};

// What every job shares.
struct JobContext {
  std::shared_ptr<TaskQueue> queue;
  RcloneContext rclone;
  std::string bandwidth_limit;
  std::function<std::chrono::seconds(std::uint32_t)> retry_delay;
  std::shared_ptr<PoolSpace> space;  // may be null: pool members' room not kept
  JobOutcomeHook on_outcome{};                 // may be empty
  // How rclone compares files at each remote; none: every remote counts as
  // comparing sizes alone.
  std::shared_ptr<SizeOnlyRemotes> comparisons{};
  TaskFitCheck still_fits{};  // may be empty: every task fits
};

// A pool task that its member's breaker holds back, or whose upload that
// member refused as a connection problem, placed on the next member with
// room whose breaker lets work through, as a new task (its row
// stored, the held one's removed, the WARN "JBOD '{}': '{}' no responde; {}
// pasa a '{}'"); that member is excluded from this change from then on.
// None, and nothing changed, when the member holds the file (it stays its
// and waits, so the pool never holds two copies) or no other member takes it.
std::optional<QueueTask> move_held_pool_task(const QueueTask& task, const JobContext& context);

// Runs one task to its outcome row: `completed`, `failed`, or
// `retry_pending` with the next attempt handed back to the queue after
// its delay. A task that no longer fits its rule (`JobContext::still_fits`)
// leaves the queue unrun, with no history row. A task of a pool whose member has since left the pool, or whose
// account is disabled, is placed again before it runs, as a new task. A
// path that is there but is no regular file or folder
// (`sync_path_kind`) fails at once, without an rclone run. A path below its
// rule's folder that is gone when the job starts, or after its upload
// failed, has its row removed instead (DEBUG line, no history row); one
// whose rule's folder is gone too fails with the advice that the source is
// no longer there.
void process_task(const QueueTask& task, const JobContext& context);

// The next attempt of `task`, whose attempt just failed with `message` (the
// advice): WARN "⟳ Reintento n/m para …", its row stored `retry_pending`
// with the raised attempt count (so a restart during the wait neither loses
// the retry nor grants extra ones), and the task handed back to the queue
// once the attempt's delay has passed.
void schedule_retry(const QueueTask& task, const JobContext& context, Database* db,
                    const std::string& message);

// How many jobs `max_workers` lets run at once: at least 1, at most 256.
std::uint32_t worker_count(std::uint32_t max_workers);

// Takes tasks off the queue's channel and runs them, at most `max_workers`
// at once, each job on a worker thread. A task waits while a job that writes
// the same copy runs (`tasks_overlap`), and of those waiting for the same
// copy only the newest is kept (the row of the one it replaces is removed);
// while the rules name several remotes one remote holds at most
// `max_workers` − 1 workers; a remote's breaker decides whether its tasks
// start, and hears how its jobs ended. Returns once the queue is closed
// (which `stop` does) and the running jobs have ended. A job that fails
// after the queue closed writes no outcome: its row keeps the state the
// shutdown gave it and runs again at the next start.
void run_queue_workers(std::shared_ptr<TaskQueue> queue, RcloneContext rclone,
                       WorkerOptions options, std::stop_token stop = {});

}  // namespace vk
