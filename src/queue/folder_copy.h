// What the copies of a folder share, for the jobs of this folder only: the
// conflict policy over the remote copies, the one rclone run that sends a
// list of files, and the copy of a folder onto the members of a pool.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "lib/folder_walk.h"
#include "queue/queue.h"

namespace vk {

// A success with no rclone run: nothing was there to send.
SyncOutcome nothing_sent();

// The name a history row of the file shows.
std::string history_name(const SendableFile& file);

// `relative` under the target's base path.
std::string joined_target(const std::string& base, const std::string& relative);

// The files less those whose remote copy (listed once below the task's
// target) changed since their last upload and that `strategy` keeps from the
// copy; each of those gets a `failed` history row of its own (the task's
// id, the task's remote, the reason), so that the copy does not count as
// its upload. A file whose remote copy keep_both could not move aside gets
// a task of its own as well, as the single file's upload would go on: its
// next attempt after the delay when the remote did not answer, else a
// `failed` row. A listing that fails keeps every file, with a WARN naming
// the rule.
std::vector<SendableFile> settled_files(std::vector<SendableFile> files, const JobContext& context,
                                        const QueueTask& task, ConflictStrategy strategy,
                                        Database& db);

// rclone `copy --files-from-raw` of `files` from `folder` to the task's
// remote and target path (names a list cannot carry go one by one with
// `copyto`). A file modified since its last completed upload there is sent
// whatever rclone would compare (`--ignore-times`, in a run of its own);
// only the files never uploaded from here are left to rclone's comparison. A run whose only errors
// are files of its own is a success for the others (`SyncOutcome::left_out` names those it failed
// on): a file gone meanwhile has nothing left to send, and each of the
// rest gets a `failed` history row with the task's id and a task of its
// own. Nothing to send: a success with no run.
SyncOutcome send_files(const JobContext& context, const QueueTask& task,
                       const std::filesystem::path& folder, const std::vector<SendableFile>& files,
                       Database* db);

// The copy of a folder to a pool target: its files placed on the members
// (`place_pool_files`), each member's share sent in one run; a member that
// runs out of room is marked full, what the run left of the files that did
// not arrive whole is removed, and those files are placed again on the
// others. The history shows the copy under the member that took most
// (`SyncOutcome::remote`) and every file another member took in a row of
// its own with the task's id; a file's old copy on another member goes once
// the new one is complete. Files no member takes keep failed rows of the
// pool (`store_unplaced_task`) and do not fail the copy.
SyncOutcome copy_folder_to_pool(const JobContext& context, const QueueTask& task,
                                ConflictStrategy strategy, Database& db,
                                const std::filesystem::path& folder,
                                std::vector<SendableFile> files);

// Deletes the copy at `target_path` on `remote`, as a local removal would;
// "not there" is no failure.
void remove_pool_copy(const RcloneContext& rclone, const std::string& remote,
                      const std::string& target_path);

// What an upload of `local_size` bytes that failed for want of room left at
// `target_path` on `remote` goes; when the member `held` the file before,
// only an empty object goes (the run emptied the old copy), any other stays.
void remove_failed_upload(const RcloneContext& rclone, const std::string& remote,
                          const std::string& target_path, bool held, std::uint64_t local_size);

}  // namespace vk
