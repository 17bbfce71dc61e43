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

}  // namespace vk
