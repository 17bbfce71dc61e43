// The index after a folder copy: the files the copy covered get their rows,
// so that a removal of the folder later knows what to delete at the remote.
#include <mutex>
#include <set>
#include <utility>

#include "ai_engine/file_index.h"
#include "lib/folder_walk.h"
#include "lib/logging.h"
#include "lib/path_text.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zadurivud_ivo::ai_engine::indexer";

// Points into the walk's group instead of copying the file entry, so a value is usable only while
// that vector lives, here until the group callback returns.
struct Read {
  const SendableFile* file;
  Result<FileFacts> facts;
};

// One group's rows, in one transaction, under the connection's lock.
void write_group(SharedDb& shared, const std::vector<Read>& reads, std::string_view rule_id,
                 IndexResult& result) {
  std::lock_guard lock(shared.mutex);
  Database& db = shared.db;
  // A closed connection turns the entire group into errors; no row is written for it.
  if (!db.is_open()) {
    result.errors += reads.size();
    return;
  }
  auto writer = FileIndexWriter::prepare(db);
  // When no transaction can be opened, the rows are still written, each on its own, and the commit
  // step is skipped.
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  // Counted apart from `result`, since these numbers hold only once the commit succeeds. With ten
  // files, two unreadable and eight written, a good commit adds 8 to the new and updated totals
  // and 2 to the errors; a failed one adds 10 errors and nothing else, so no file is counted
  // twice.
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t errors = 0;
  for (const Read& read : reads) {
    Result<bool> written = !read.facts ? fail(read.facts.error())
                           : !writer   ? fail(writer.error())
                                       : writer->write(*read.facts, rule_id);
    if (!written) {
      log_warn(kTarget, "Error indexando {}: {}", lossy_path(read.file->path), written.error());
      ++errors;
    } else {
      ++(*written ? added : updated);
    }
  }
  if (transaction) {
    if (auto committed = transaction->commit(); !committed) {
      log_warn(kTarget, "Error indexando {} archivos: {}", reads.size(), committed.error());
      result.errors += reads.size();
      return;
    }
  }
  result.files_indexed += added;
  result.files_updated += updated;
  result.errors += errors;
}

}  // namespace

IndexResult index_copied_folder(SharedDb& db, const fs::path& folder, const WatchFilter& filter,
                                std::string_view rule_id, std::stop_token stop) {
  const auto start = std::chrono::steady_clock::now();
  IndexResult result;
  walk_sendable_files(
      folder, filter,
      [&](std::vector<SendableFile> group) {
        // Checked per group as well, so one handed over after the stop signal is neither read nor
        // written.
        if (stop.stop_requested()) return;
        std::vector<Read> reads;
        reads.reserve(group.size());
        for (const SendableFile& file : group) reads.push_back({&file, read_file_facts(file.path)});
        write_group(db, reads, rule_id, result);
      },
      stop);
  result.duration_ms =
      static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now() - start)
                                     .count());
  log_info(kTarget,
           "Índice al día tras la copia de {}: {} archivos nuevos, {} actualizados, {} errores",
           lossy_path(folder), result.files_indexed, result.files_updated, result.errors);
  return result;
}

// Each queued task holds its own shared pointer to this, so the mutex and the set live on for as
// long as a task needs them.
struct CopiedFolderIndex::Waiting {
  std::mutex mutex;
  std::set<std::pair<std::string, std::string>> folders;  // (rule id, folder)
};

CopiedFolderIndex::CopiedFolderIndex(SharedDbPtr db)
    : db_(std::move(db)), waiting_(std::make_shared<Waiting>()) {}

CopiedFolderIndex::~CopiedFolderIndex() { (void)shut_down(StopClock::now()); }

void CopiedFolderIndex::folder_copied(const fs::path& folder, const std::string& rule_id,
                                      const std::string& filter_preset) {
  if (!db_) return;
  auto key = std::make_pair(rule_id, folder.native());
  {
    std::lock_guard lock(waiting_->mutex);
    // Insertion fails for a pair already waiting, which drops the request. The same folder under
    // another rule is a different pair and gets its own task.
    if (!waiting_->folders.insert(key).second) return;
  }
  (void)pool_.post([db = db_, waiting = waiting_, key, folder, rule_id, filter_preset,
                    stop = stop_.get_token()] {
    // Off the waiting list before the walk: a copy that ends meanwhile
    // brings the index up to date once more.
    {
      std::lock_guard lock(waiting->mutex);
      waiting->folders.erase(key);
    }
    (void)index_copied_folder(*db, folder, WatchFilter{filter_preset, {}}, rule_id, stop);
  });
}

bool CopiedFolderIndex::shut_down(StopClock::time_point deadline) {
  // The stop goes first, or the pool would be waiting for a walk that was never told to end. It is
  // not reset: tasks posted later would get a token that is already signalled.
  stop_.request_stop();
  return pool_.shut_down(deadline);
}

}  // namespace vk
