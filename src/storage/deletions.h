// Table `pending_deletions`: the removals of local files whose remote copies
// are still to be deleted. A row is written when the deletion is started and
// removed once its `deletefile` run has ended, so what a shutdown cut off or
// never got to is still there at the next start. The rows go with their rule
// (foreign key) and with the factory reset.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk {

// A removed file's copy goes with `deletefile`; a removed folder's copies
// go as files of their own, and then its folders left empty with `rmdirs`.
enum class DeletionKind { File, Folder };

struct PendingDeletion {
  std::int64_t id = 0;
  std::string rule_id;
  std::string local_path;   // the removed file or folder: its path's own bytes, UTF-8 or not
  std::string remote_spec;  // "remote:path/of/the/copy", the path's bytes likewise
  DeletionKind kind = DeletionKind::File;
  // A run that may still send the removed path (an upload of it, or a
  // folder copy whose list holds it): the deletion waits for its end, and is
  // then planned again from the record. Empty: none.
  std::string waits_for{};
};

// Stores the deletion (its `id` is ignored) and returns the new row's id.
Result<std::int64_t> store_pending_deletion(Database& db, const PendingDeletion& deletion);
// Rows deleted (0 when there is no such row).
Result<std::int64_t> remove_pending_deletion(Database& db, std::int64_t id);
// Every stored deletion, oldest first.
Result<std::vector<PendingDeletion>> load_pending_deletions(Database& db);
// The stored deletions of one remote (their remote_spec begins "remote:")
// that wait for no upload, oldest first.
Result<std::vector<PendingDeletion>> load_remote_deletions(Database& db, std::string_view remote);
// The remotes that stored deletions waiting for no upload address (the
// names before the ':' of their remote_spec), in name order.
Result<std::vector<std::string>> remotes_with_deletions(Database& db);
// The stored deletions that wait for the upload task `task_id`, oldest first.
Result<std::vector<PendingDeletion>> load_deletions_waiting_for(Database& db,
                                                                std::string_view task_id);
// The stored deletions that wait for an upload, oldest first.
Result<std::vector<PendingDeletion>> load_waiting_deletions(Database& db);
// The deletion waits for the upload `to` instead of `from` (unchanged when
// it no longer waits for `from`). Rows changed.
Result<std::int64_t> move_deletion_wait(Database& db, std::int64_t id, std::string_view from,
                                        std::string_view to);
// The deletion waits for nothing more. Rows changed.
Result<std::int64_t> end_deletion_wait(Database& db, std::int64_t id);
// 0 when the count cannot be read.
std::uint32_t count_pending_deletions(Database& db);

}  // namespace vk
