// Writing file-index rows in batches: files are read on several threads
// while one thread writes.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>
#include <vector>

#include "ai_engine/file_index.h"
#include "storage/sqlite.h"

namespace vk {

using FileOutcome = std::function<void(const std::filesystem::path&, const Result<bool>&)>;

// Indexes `paths` in order and reports each one's outcome in that order.
// Rows are written in transactions of a few thousand (open a quarter second
// at most); an outcome is reported only once its transaction has committed.
void index_paths(Database& db, const std::vector<std::filesystem::path>& paths,
                 std::string_view rule_id, const FileOutcome& on_file);

// Hands files to `found`, a group at a time, in order.
using FileSource =
    std::function<void(const std::function<void(std::vector<std::filesystem::path>)>& found)>;

// Run on the writing thread before its first row, while the first files
// are already being read; when it fails, no row is written.
using BeforeWriting = std::function<Result<void>()>;

// As index_paths, for the files `source` finds; it runs on a thread of its
// own, so reading starts with the first group it finds. Fails only with
// the error of `before`.
Result<void> index_found_paths(Database& db, const FileSource& source, std::string_view rule_id,
                               const FileOutcome& on_file, const BeforeWriting& before = {});

// walk_folder's files, a group at a time.
void walk_folder_groups(const std::filesystem::path& folder,
                        const std::function<void(std::vector<std::filesystem::path>)>& found);

}  // namespace vk
