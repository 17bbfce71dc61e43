// The statements of the assistant's query tools: single counts, the search
// over `file_index`, the names-like lookup of the folder vote and the search
// over `transfer_history`. Every value from a caller is bound, never spliced
// into the SQL text. Runs on the caller's connection under the caller's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "records/app_records.h"
#include "storage/assistant_memory.h"
#include "storage/sqlite.h"

namespace vk {

// The first column of the first row of a statement that takes no
// parameters, as a 64-bit integer. No row, a statement with parameters or
// any database error is an error.
Result<std::int64_t> query_count(Database& db, std::string_view sql);

// The counts the tools report.
inline constexpr std::string_view kCountIndexedFiles = "SELECT COUNT(*) FROM file_index";
inline constexpr std::string_view kCountActiveTasks =
    "SELECT COUNT(*) FROM task_queue WHERE status = 'in_progress'";
inline constexpr std::string_view kCountQueuedTasks =
    "SELECT COUNT(*) FROM task_queue WHERE status = 'pending'";
inline constexpr std::string_view kCountEnabledRules =
    "SELECT COUNT(*) FROM sync_rules WHERE enabled = 1";

// One search over the index; every condition joined with AND, an empty list
// or unset field adding none.
struct FileSearchParams {
  std::vector<std::string> keywords;       // each a LIKE substring of the name, bound as given
  std::vector<std::string> extensions;     // the extension is one of them
  std::vector<std::string> path_prefixes;  // the full path begins with each
  std::optional<std::string> date_from;    // modified_at >= it
  std::optional<std::string> date_to;      // modified_at <= it + " 23:59:59"
  std::optional<std::int64_t> min_size;
  std::optional<std::int64_t> max_size;
  bool images_only = false;
  bool documents_only = false;
  std::uint32_t limit = 0;  // 0: 20
};

// Rows (full_path, filename, extension, size_bytes, modified_at, the mime
// type or "", is_image, is_document, exif_datetime), newest modified_at
// first. Extensions are bound as given: the caller lower-cases them.
// Errors: "Error preparando consulta: {}", "Error ejecutando búsqueda: {}";
// a failing step ends the rows without one.
Result<void> visit_file_search(Database& db, const FileSearchParams& params,
                               const RowVisitor& visit);

// The first column of each remaining row as text, in row order; a value
// that is not text, or a failing step, is passed over.
std::vector<std::string> collect_text_rows(Statement& running);

// `full_path` of at most 50 indexed files whose name is LIKE `pattern`,
// leaving out the rows of disabled rules.
Result<std::vector<std::string>> index_paths_with_name_like(Database& db,
                                                            std::string_view pattern);

// The filters of a transfer-history search, appended in this order.
struct TransferSearch {
  std::optional<std::string> since;      // timestamp >= it
  std::optional<std::string> date_from;  // timestamp >= it
  std::optional<std::string> date_to;    // timestamp <= it + " 23:59:59"
  std::optional<std::string> status;     // status = it
  std::optional<std::string> target;     // target_name LIKE "%" it "%"
  std::vector<std::string> words;        // filename LIKE "%" word "%", each
  std::int64_t limit = 15;
};

// Newest timestamp first. A row whose texts cannot be read is left out; a
// size that is no integer (or is negative) reads as 0. SQLite's text on a
// failure to prepare or bind.
Result<std::vector<TransferEntry>> search_transfers(Database& db, const TransferSearch& search);

}  // namespace vk
