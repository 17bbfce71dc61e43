// Writing file-index rows: the upsert of one file, and the batched form in
// which files are read on several threads while one thread writes.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "ai_engine/file_index.h"
#include "storage/sqlite.h"

namespace vk {

// The two statements of an upsert, prepared once for many files.
class IndexWriter {
 public:
  static Result<IndexWriter> prepare(Database& db);
  // True when the row is new. Fails with "Error SQL: {}".
  Result<bool> write(const FileFacts& facts, std::string_view rule_id);

 private:
  Statement exists_;
  Statement upsert_;
};

using FileOutcome = std::function<void(const std::filesystem::path&, const Result<bool>&)>;

// Indexes `paths` in order and reports each one's outcome in that order.
// Rows are written in transactions of a few hundred; an outcome is reported
// only once its transaction has committed.
void index_paths(Database& db, const std::vector<std::filesystem::path>& paths,
                 std::string_view rule_id, const FileOutcome& on_file);

}  // namespace vk
