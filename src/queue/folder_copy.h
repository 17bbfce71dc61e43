// What the copies of a folder share, for the jobs of this folder only: the
// conflict policy over the remote copies, the one rclone run that sends a
// list of files, and the copy of a folder onto the members of a pool.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lib/folder_walk.h"
#include "queue/queue.h"
#include "queue/record.h"

namespace vk {

// A success with no rclone run: nothing was there to send.
SyncOutcome nothing_sent();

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
  // Asked of rclone only when a file it left as it was needs it.
  std::function<bool()> size_only = [] { return true; };
};
CopyRecord read_copy_record(const JobContext& context, const QueueTask& task, Database* db);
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
// every file, with a WARN naming the rule.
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
// has nothing left to send, and each of the rest gets a `failed` history row
// with the task's id and a task of its own. What arrived is recorded as
// sent (`SyncOutcome::recorded`): a file of the list rclone named no error
// for and that is still as the walk found it; where rclone compares sizes
// alone, a file it left as it was only when the record held it with that
// size and time. Nothing to send: a success with no run.
SyncOutcome send_files(const JobContext& context, const QueueTask& task,
                       const std::filesystem::path& folder, const std::vector<SendableFile>& files,
                       Database* db, const CopyRecord& record);

// The copy of a folder to a pool target: its files placed on the members
// (`place_pool_files`), each member's share sent in one run; a member that
// runs out of room is marked full, what the run left of the files that did
// not arrive whole is removed, and those files are placed again on the
// others. The history shows the copy under the member that took most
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

// What an upload of `local_size` bytes that failed for want of room left at
// `target_path` on `remote` goes; when the member `held` the file before,
// only an empty object goes (the run emptied the old copy), any other stays.
void remove_failed_upload(const RcloneContext& rclone, const std::string& remote,
                          const std::string& target_path, bool held, std::uint64_t local_size);

}  // namespace vk
