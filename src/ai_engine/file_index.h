// The index of synced files (table `file_index`): kept up to date from the
// orchestrator's events, rebuilt on request, searched by the assistant.
// Content types come from the files' leading bytes, image dates and places
// from their EXIF block.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "lib/watch_filter.h"
#include "lib/work_pool.h"
#include "orchestrator/event.h"
#include "records/ai_records.h"
#include "records/assistant_records.h"
#include "storage/db.h"
#include "storage/file_index.h"

namespace vk {

// Reads the file; fails with "No es un archivo válido" when the path is not
// an existing regular file (a link to one is not). Safe to run on several threads at once.
Result<FileFacts> read_file_facts(const std::filesystem::path& path);

// Reads the file and upserts its row; true when the row is new. A row keeps
// the rule id of its first insert.
Result<bool> index_file(Database& db, const std::filesystem::path& path, std::string_view rule_id);

// Applies one orchestrator event to the index, under the connection's lock
// (held for the whole event); failures are logged.
void auto_index(SharedDb& db, std::string_view rule_id, const OrchestratorEvent& event);

// Every regular file below `folder`, depth first in directory order; folders
// named ".*", "node_modules" or "$RECYCLE.BIN" are not entered, nor are the
// program's own folders (their kept inbox is). `folder` itself may be a
// link; no link below it is followed or listed.
std::vector<std::filesystem::path> walk_folder(const std::filesystem::path& folder);

// Indexes every file of walk_folder; one failed file is counted and logged.
// Files are read on several threads, rows written in batched transactions.
Result<IndexResult> index_folder(Database& db, const std::filesystem::path& folder,
                                 std::string_view rule_id);

// Indexes what a copy of a rule's `folder` sends: every regular file below
// it that `filter` passes, dot-folders included, so that a later removal of
// any of them under `sync` knows what to delete at the remote.
Result<IndexResult> index_rule_folder(Database& db, const std::filesystem::path& folder,
                                      const WatchFilter& filter, std::string_view rule_id);

// Empties the index and indexes the source folder of every enabled rule as
// that rule's copy walks it (`index_rule_folder`).
Result<IndexResult> rebuild_index(Database& db);

// After a copy of `folder` completed: the index learns every file the copy
// could send (the walk under the rule's filter, as the copy chose them), a
// small group at a time. Files are read with no lock held, and the shared
// connection's lock is taken for one group's rows only, so events and
// commands go on while a large tree is indexed. A signalled `stop` ends the
// walk.
IndexResult index_copied_folder(SharedDb& db, const std::filesystem::path& folder,
                                const WatchFilter& filter, std::string_view rule_id,
                                std::stop_token stop = {});

// Runs `index_copied_folder` for each folder whose copy completed, one at a
// time on a thread of its own; a folder already waiting is not queued again.
class CopiedFolderIndex {
 public:
  explicit CopiedFolderIndex(SharedDbPtr db);
  CopiedFolderIndex(const CopiedFolderIndex&) = delete;
  CopiedFolderIndex& operator=(const CopiedFolderIndex&) = delete;
  ~CopiedFolderIndex();

  void folder_copied(const std::filesystem::path& folder, const std::string& rule_id,
                     const std::string& filter_preset);
  // Drops the folders not started, ends the running walk at its next entry
  // and waits for it until `deadline`; true when it ended.
  bool shut_down(StopClock::time_point deadline);

 private:
  struct Waiting;
  SharedDbPtr db_;
  std::shared_ptr<Waiting> waiting_;
  std::stop_source stop_;
  WorkPool pool_{1};
};

}  // namespace vk
