// The event side of the sync engine: the orchestrator that turns watcher,
// timer and forced-sync events into stored and queued upload tasks; the rule
// look-up it uses; target resolution with storage pools; the propagation of
// local removals to the remotes, and the periodic retry of what waits for a
// remote to answer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/work_pool.h"
#include "orchestrator/event.h"
#include "queue/in_flight.h"
#include "queue/queue.h"
#include "rclone/context.h"
#include "records/sync_rule.h"
#include "storage/db.h"
#include "storage/deletions.h"

namespace vk {

// ---- rule look-up --------------------------------------------------------------------

// What the orchestrator needs of a rule.
struct RuleView {
  std::string id;
  std::string source_path;
  std::vector<SyncTarget> targets;  // less those whose remote is disabled
  std::string strategy;
  std::string sync_mode;
  std::string conflict_strategy;
  bool enabled = true;
  std::vector<std::string> disabled_remotes;  // setting `disabled_remotes`
  std::string filter_preset;
};

// The rule with this id (exact match), its disabled targets left out;
// empty when there is none or the rules cannot be read.
std::optional<RuleView> filter_rules_by_disabled_remotes(Database& db, std::string_view rule_id);
// The same, with rules that cannot be read told apart from a rule that is not there.
Result<std::optional<RuleView>> read_rule_view(Database& db, std::string_view rule_id);

// How many remotes the enabled rules send to: their targets' remotes, a
// pool's members in its stead, the disabled remotes left out.
Result<std::size_t> count_rule_remotes(Database& db);
// The same of the enabled rules that mirror removals (strategy `sync`):
// the remotes the deletions go to.
Result<std::size_t> count_mirroring_remotes(Database& db);

using RuleLookup = std::function<std::optional<RuleView>(const std::string& rule_id)>;
// The look-up around connection #1, fresh from the database for every call.
RuleLookup make_rule_lookup(SharedDbPtr db);

// ---- targets and pools ---------------------------------------------------------------

struct PoolChoice {
  std::string remote_name;
  std::string remote_path;
};

// The member of the pool that takes a file of `file_size` bytes
// (`place_in_pool`, with no holder and nothing reserved).
Result<PoolChoice> resolve_jbod_target(Database& db, std::string_view jbod_id,
                                       std::uint64_t file_size, std::string_view remote_path,
                                       const std::vector<std::string>& disabled_remotes = {},
                                       PoolSpace* space = nullptr);

// `path` relative to `source_path`, component by component: the bytes of
// its names (not decoded) joined by '/' (a backslash is a separator only where
// it is the platform's); empty when `path` is not inside it.
std::string relative_target_text(const std::filesystem::path& source_path,
                                 const std::filesystem::path& path);
// The same as it goes under a target: none, with the WARN line "Ruta fuera
// del destino, omitida: {}", when `path` is neither the folder nor inside
// it, or when its relative part has a ".." component.
std::optional<std::string> target_relative_path(const std::filesystem::path& source_path,
                                                const std::filesystem::path& path);
// The base path with '/' separators and the relative path joined under it.
std::string join_target_path(std::string_view base_path, std::string_view relative);

// One pending task per usable target, in target order; none for a path that
// `target_relative_path` refuses. Pool targets go through
// `place_task_in_pool`; with `db` empty they are used by their own remote
// name.
std::vector<QueueTask> resolve_targets(const std::string& rule_id, const std::string& source_path,
                                       const std::filesystem::path& path,
                                       const std::vector<SyncTarget>& targets,
                                       const std::string& strategy,
                                       const std::string& conflict_strategy, Database* db,
                                       const std::vector<std::string>& disabled_remotes = {},
                                       PoolSpace* space = nullptr);


// ---- deletion ---------------------------------------------------------------------------

// rclone `deletefile <remote spec>` without the password; the outcome is
// only logged. Blocking. False, with nothing logged, when `stop` was
// signalled before the run or before a run that did not succeed ended (the
// shutdown refused or ended it).
bool propagate_delete(const RcloneContext& rclone, const std::string& remote_spec,
                      std::stop_token stop = {});

// The stored deletions spawned and not yet ended. A row runs once at a
// time, a file's deletion waits for one of the same copy spawned before it
// (a folder removal and its files' own events plan the same copies), and a
// folder's `rmdirs` waits for the deletions below it that were spawned
// before it (its files among them).
struct DeletionBook {
  struct Entry {
    std::int64_t row_id = 0;
    std::string local_path;
    std::string remote;  // the name before the ':' of its remote_spec
    std::string remote_spec;
  };
  std::mutex mutex;
  std::condition_variable_any ended;
  std::uint64_t next_turn = 0;
  std::map<std::uint64_t, Entry> running;  // by turn, in spawning order
};

// Whether a task stored earlier still fits its rule as it is now: the rule
// exists and is enabled, the remote is not disabled, the local path is
// there, and one of the rule's targets (a pool through its members) still
// sends that path to that remote path. A fitting task takes the rule's
// current conflict strategy.
bool stalled_task_fits(Database& db, QueueTask& task);

// Whether a task, at its turn, still fits its rule as it is now: the rule
// exists and is enabled, the task's path is its folder or lies in it, and
// the task's cloud path is the one the rule gives that path under one of its
// targets: the task's remote for a plain target, the task's pool (whatever
// member) for a pool target. Disabled accounts and members that left a pool
// are the job's to handle. A fitting task takes the rule's current conflict
// strategy, filter and folder. True when the rules cannot be read.
bool task_fits_rule(Database& db, QueueTask& task);

// ---- the orchestrator ------------------------------------------------------------------

// The file index's update for an event; it takes connection #1's lock itself.
using AutoIndexHook =
    std::function<void(SharedDb& db, const std::string& rule_id, const OrchestratorEvent& event)>;

// One deletion's run, as the event loop hands it on without waiting for it:
// the remote it goes to (the deletion slots are shared among remotes as the
// workers are), the work, and whether it may start yet (a folder's `rmdirs`
// waits for the deletions below it).
struct DeletionRun {
  std::string remote;
  std::function<void()> work;
  std::function<bool()> ready;
};
using DeletionSpawner = std::function<void(DeletionRun run)>;

inline constexpr unsigned kDefaultDeletionWidth = 4;

// How many remotes the deletion slots are shared among: the remotes of the
// rules that mirror removals, read again at most every 2 s as deletions
// start.
struct DeletionShare {
  std::atomic<std::size_t> remotes{1};
  std::mutex mutex;
  std::optional<std::chrono::steady_clock::time_point> counted_at;
};

struct Orchestrator {
  // `deletion_width`: how many deletions run at once (the workers' width),
  // shared among the remotes as the workers are (`remote_share_admits`).
  Orchestrator(std::shared_ptr<TaskQueue> task_queue, SharedDbPtr db, RcloneContext rclone,
               unsigned deletion_width = kDefaultDeletionWidth);

  std::shared_ptr<TaskQueue> task_queue;
  RcloneContext rclone;  // the deletions
  // One per remote, shared with the workers, which hold back the tasks of an
  // open breaker; the periodic retries of kept work go through them too.
  std::shared_ptr<CircuitBreakers> breakers = std::make_shared<CircuitBreakers>();
  SharedDbPtr db;  // connection #1; may be null (then no pool look-ups)
  // The pool members' room, shared with the workers; may be null.
  std::shared_ptr<PoolSpace> pool_space;

  // >>> File index: the index of synced files is updated here for every
  // event of a known rule, before anything else is done with it. No-op
  // until the index is wired in.
  AutoIndexHook auto_index = [](SharedDb&, const std::string&, const OrchestratorEvent&) {};
  std::shared_ptr<DeletionShare> deletion_share = std::make_shared<DeletionShare>();
  // The threads the deletions run on, by remote within its share; shutdown
  // drops the ones not started and waits for the running ones.
  std::shared_ptr<WorkPool> deletions;
  // Defaults to posting on `deletions`.
  DeletionSpawner spawn_deletion;
  // Signalled by the shutdown: deletions still to start are left stored.
  std::stop_source deletion_stop;
  std::shared_ptr<DeletionBook> book = std::make_shared<DeletionBook>();
  // Where a path that is there again once its deletion has run is reported
  // as changed, so that it is uploaded again; none: not reported.
  EventSender events;
  // Told the remote's name after each deletion that succeeded there.
  std::function<void(const std::string& remote)> on_remote_answered;
  // How each remote keeps modification times, and the listings the checks
  // of copies known only by notes share.
  std::shared_ptr<SizeOnlyRemotes> comparisons = std::make_shared<SizeOnlyRemotes>();
  std::shared_ptr<NoteListings> note_listings = std::make_shared<NoteListings>();
};

// The deletions a removal of `path` under `rule` makes today, from the
// record of what the rule sent: one per copy the record holds of the file
// as sent from the folder at the rule's path now, under a target the rule
// still has and at the cloud path the rule gives that file today (a pool's
// copy on the member the record names); for a folder, those of each file the
// record holds below it, then an `rmdirs` of its cloud path on each remote
// they were on. None for a file the rule never sent, for a path outside the
// rule's folder or one whose relative part has a "..". Not stored, not run.
std::vector<PendingDeletion> removal_deletions(const SharedDbPtr& db, const RuleView& rule,
                                               const std::filesystem::path& path,
                                               DeletionKind kind = DeletionKind::File);

// After a rule was saved over `before` (none: a new rule): the record keeps
// only the entries that fit the rule as it is now (a local path inside its
// folder, a target it still has, the cloud path it gives that file); the
// others go without any deletion, and their cloud copies stay. A rule
// switched to `sync` forgets the files already gone, so it never deletes
// what was removed before the switch; a new folder also forgets what was
// last found at the old path.
void fit_record_to_rule(Database& db, const SyncRule& rule, const std::optional<SyncRule>& before);

// Once, on a database whose history comes from before the record: each
// completed upload of a single file that still fits its rule becomes an
// entry (its time not known) sent from the folder at the rule's path now;
// a file the history knows that is gone by then is not mirrored (one WARN
// per rule gives their number), unless a stored deletion waits for it; a
// stored deletion the record does not back is dropped (one WARN gives their
// number). Later starts do nothing.
void seed_sent_record(Database& db);

// How many kept deletions one answer of a remote sends again at most.
inline constexpr std::size_t kDeletionRetryBatch = 100;

// Stores the deletion for a later run: its row's id, or none (logged as a
// WARN) when it cannot be stored.
std::optional<std::int64_t> store_deletion(Database& db, const PendingDeletion& deletion);

// Stores the deletion (unless it already has a row) and spawns its run;
// false when its row is running already. A deletion that waits for a run
// (`waits_for`) is only stored: the run's end (`upload_ended`) plans it
// again. Just before the run the row is dropped unrun when the deletion no
// longer fits (see `resume_pending_deletions`), and kept unrun while the
// remote's breaker refuses work (WARN "Circuit breaker ABIERTO para '{}' —
// eliminación guardada: {}"); a run's connection problem or success counts
// for that breaker as an upload's does. Under keep_both, ask_user and
// keep_newest a copy that changed since the recorded upload (another size,
// or a later time) is kept, with a WARN. A copy the record knows only by
// notes of runs that handed it to rclone goes only when the remote, listed
// then, holds what one of them says was sent (`check_noted_copy`); any other
// copy stays, with a WARN naming it. The row is removed once the run has an
// outcome, except after a connection problem: then it stays; the record
// forgets an entry and notes whose copy is gone or kept. A kept row runs
// again when the remote next answers (`retry_kept_deletions`), at the next
// periodic retry (`retry_kept_work`) or at the next start. A path that is
// there again after the run goes to `events` as a change; so do the files
// below the rule's folder that name it in another letter case, after a run
// that deleted the remote copy.
bool start_deletion(Orchestrator& orchestrator, PendingDeletion deletion);
// The run `task_id` has ended (completed, failed, dropped or replaced):
// each deletion that waited for it waits for another run that may still
// send its path, or else is planned again from the record as it is now
// (what the run recorded, any older entry of the path, the notes it left)
// and starts. The number of deletions that waited for it.
std::size_t upload_ended(Orchestrator& orchestrator, const std::string& task_id);
// Every deletion that waits for a run that has ended meanwhile (its end
// not heard: a row removed unrun, a restart) is settled as `upload_ended`
// settles it. The number settled.
std::size_t settle_ended_waits(Orchestrator& orchestrator);

// Whether a deletion on `remote` is spawned and has not ended.
bool deletion_running_for(Orchestrator& orchestrator, const std::string& remote);

// At start-up, before the first event: every stored deletion is spawned,
// except that one is dropped unrun ("Eliminación pendiente descartada: {}")
// whose local path holds a file again, or whose remote_spec is not one that
// a removal of that path makes now from the record (the rule gone, disabled
// or no longer `sync`, its folder or targets changed, the remote disabled,
// the copy neither recorded as sent nor noted as handed to rclone from the
// folder at the rule's path). One that waited for a run that ended
// meanwhile is settled as that run's end settles it. The number spawned.
std::size_t resume_pending_deletions(Orchestrator& orchestrator);

// `remote` answered (a transfer or a deletion there succeeded): its kept
// deletions that are not running are spawned again, oldest first, at most
// `kDeletionRetryBatch`. The number spawned.
std::size_t retry_kept_deletions(Orchestrator& orchestrator, const std::string& remote);

// The failed rows of paths no member of their pool took, placed again: each
// row that a member now takes becomes its task (same id) and is queued; a
// row whose rule, pool target or file is gone is left, or removed when its
// file is gone. Run at the start, when a member joins a pool and when a
// member's room grows. The number queued.
std::size_t place_unplaced_tasks(Orchestrator& orchestrator);

// How often kept work is tried again when nothing else brings it along.
inline constexpr std::chrono::minutes kKeptWorkRetryPeriod{2};

// What waits for a remote to answer (deletions kept after a connection
// problem, uploads whose attempts ran out on one) goes again with the next
// success there; this is the attempt that needs no other work. For each
// remote with such work, one attempt: its oldest kept deletion, else one
// such upload (`StalledTasks::probe`), through the remote's breaker as its
// probe (none while it refuses) and none while a deletion there, or the
// upload sent last, has not ended. Its success brings the rest along. The
// number of attempts started.
std::size_t retry_kept_work(Orchestrator& orchestrator, StalledTasks& stalled);

// `retry_kept_work` every `period` until `stop` is signalled.
void run_kept_work_retries(Orchestrator& orchestrator, StalledTasks& stalled,
                           std::chrono::milliseconds period, std::stop_token stop);

// The shutdown's step before children are refused: no deletion starts from
// here on, those not started keep their rows, those running are not waited
// for (`deletions->shut_down` does that).
void stop_taking_deletions(Orchestrator& orchestrator);

// For an event the orchestrator will no longer handle (the program is
// closing): its removals (a Removed path, the gone paths of a watcher's
// Batch) are taken out of the index and, under `sync`, their deletions are
// stored to run at the next start. The number of deletions stored.
std::size_t store_removals_left(Orchestrator& orchestrator, const OrchestratorEvent& event,
                                const RuleLookup& lookup);

// Handles one event completely (including waits for task-channel space).
void handle_event(Orchestrator& orchestrator, const OrchestratorEvent& event,
                  const RuleLookup& lookup);

// Takes events one at a time, in arrival order, until the channel is closed
// or `stop` is signalled (which also closes it; of the events still in it
// only the removals are kept, through `store_removals_left`).
void run_orchestrator(Orchestrator& orchestrator, EventChannel& rx, const RuleLookup& lookup,
                      std::stop_token stop = {});

}  // namespace vk
