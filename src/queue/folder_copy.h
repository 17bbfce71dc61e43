// What the copies of a folder share, for the jobs of this folder only: the
// conflict policy over the remote copies, the one rclone run that sends a
// list of files, and the copy of a folder onto the members of a pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "lib/folder_walk.h"
#include "queue/queue.h"
#include "queue/record.h"
#include "storage/sent_notes.h"

namespace vk {

// A success with no rclone run: nothing was there to send.
SyncOutcome nothing_sent();

// Whether the program's end has closed the queue: a copy stops at the step
// it is at and writes no row of its files (the end refuses new rclone runs,
// so what fails from here on is no failure of theirs).
bool cut_by_end(const JobContext& context);
// The outcome of a copy the end cut off: an error, which the job leaves
// with no row written, its own row `interrupted` for the next start.
SyncOutcome cut_off();

// The name a history row of the file shows.
std::string history_name(const SendableFile& file);

// `relative` under the target's base path.
std::string joined_target(const std::string& base, const std::string& relative);

// What a folder copy reads of the record once for all its files: the
// folder they are read from (none: its identity could not be read, and
// nothing is recorded), the task's target as the record holds it, and
// whether rclone compares files there by size alone.
struct CopyRecord {
  std::optional<RecordFolder> folder;
  TargetRecord target;
  // The files earlier copies found already at a remote of the target that
  // compares sizes alone, by `found_key`.
  std::unordered_map<std::string, SentNote> found;
  // Asked of rclone only when a file it left as it was needs it.
  std::function<bool()> size_only = [] { return true; };
};
CopyRecord read_copy_record(const JobContext& context, const QueueTask& task, Database* db);
std::string found_key(const std::string& remote, const std::string& local_path);
// Whether rclone compares files at `remote` by size alone, asked once when
// first wanted.
std::function<bool()> size_only_at(const JobContext& context, const std::string& remote);

// The files less those whose remote copy (listed once below the task's
// target) changed since this folder sent them and that `strategy` keeps from
// the copy; each of those gets a `failed` history row of its own (the task's
// id, the task's remote, the reason). A remote copy another folder of the
// rule sent is moved aside first, whatever the strategy. A file whose remote
// copy could not be moved aside gets a task of its own as well, as the
// single file's upload would go on: its next attempt after the delay when
// the remote did not answer, else a `failed` row. A listing that fails keeps
// every file, with a WARN naming the rule. Cut off by the program's end
// (`cut_by_end`), it stops at the first file it could not settle, with no
// row for it.
std::vector<SendableFile> settled_files(std::vector<SendableFile> files, const JobContext& context,
                                        const QueueTask& task, ConflictStrategy strategy,
                                        Database& db, const CopyRecord& record);

// rclone `copy --files-from-raw` of `files` from `folder` to the task's
// remote and target path (names a list cannot carry go one by one with
// `copyto --ignore-times`). A file that changed since the record's entry of
// it there is sent whatever rclone would compare (`--ignore-times`, in a run
// of its own); the others are left to rclone's comparison. A run whose only
// errors are files of its own is a success for the others
// (`SyncOutcome::left_out` names those it failed on): a file gone meanwhile
// has nothing left to send, one a pool member refused for want of room is
// left to the pool's copy (`SyncOutcome::out_of_room`), and each of the rest
// gets a `failed` history row with the task's id and a task of its own. What arrived is recorded as
// sent (`SyncOutcome::recorded`): a file of the list rclone named no error
// for and that is still as the walk found it; where rclone compares sizes
// alone, a file it left as it was only when the record held it with that
// size and time. Nothing to send: a success with no run.
SyncOutcome send_files(const JobContext& context, const QueueTask& task,
                       const std::filesystem::path& folder, const std::vector<SendableFile>& files,
                       Database* db, const CopyRecord& record);

// The copy of a folder to a pool target: its files placed on the members
// (`place_pool_files`), each member's share sent in one run, after one
// listing of what that member holds below the target; a member that runs out
// of room is marked full, what the run left of the files that did not arrive
// whole goes by `leftover_verdict` against that listing, and those files are
// placed again on the others. The history shows the copy under the member that took most
// (`SyncOutcome::remote`) and every file another member took in a row of
// its own with the task's id; a file's old copy on another member goes once
// the new one is complete, and its entry in the record with it. Files no member takes keep failed
// rows of the pool (`store_unplaced_task`) and do not fail the copy.
SyncOutcome copy_folder_to_pool(const JobContext& context, const QueueTask& task,
                                ConflictStrategy strategy, Database& db,
                                const std::filesystem::path& folder,
                                std::vector<SendableFile> files, const CopyRecord& record);

// Deletes the copy at `target_path` on `remote`, as a local removal would;
// "not there" is no failure. False when it failed (the copy may be there).
bool remove_pool_copy(const RcloneContext& rclone, const std::string& remote,
                      const std::string& target_path);

// What stands at a file's path on a member, as one listing saw it: its
// size, or none when nothing is there.
using SeenObject = std::optional<std::uint64_t>;

// What stood at a file's path on a member before a run: what the listing
// taken before it showed, and whether the record says this rule sent it
// there (the member holds the file).
struct StoodBefore {
  SeenObject object;
  bool sent_by_rule = false;
};

// What becomes of what a run that the member refused for want of room left
// at a file's path (`after`), by what stood there before the run (`before`:
// none when no listing was taken before it). It goes only where the program
// made it: an object the listing before the run did not show; the copy this
// rule had sent there, emptied by the run (as rclone's local backend empties
// a file before it finds the disk full) where the file is not empty; and,
// with no listing before the run, an empty object where the file is not
// empty. Anything else stays: above all an object that stood there before
// the run and that this rule did not send, whatever the run made of it.
enum class LeftoverVerdict { NothingThere, Remove, Keep };
LeftoverVerdict leftover_verdict(const std::optional<StoodBefore>& before, const SeenObject& after,
                                 std::uint64_t file_size);

// What an upload of `local_size` bytes that failed for want of room left at
// `target_path` on `remote`, as one listing of that path shows it afterwards,
// goes or stays by `leftover_verdict`: `before` is what the caller knows
// stood there (the member that holds the file holds the copy of the size
// the record gives), none when it knows nothing. A listing that fails, or
// that shows something other than one file there, keeps it; each object
// kept is named in the log.
void remove_failed_upload(const RcloneContext& rclone, const std::string& remote,
                          const std::string& target_path, const std::optional<StoodBefore>& before,
                          std::uint64_t local_size);

}  // namespace vk
