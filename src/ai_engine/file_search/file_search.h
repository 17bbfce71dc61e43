// The assistant's search over the index of synced files: the filter record
// (`FileSearchParams`, kept with its statement in storage), the found files
// and the recent-files shortcut. Synchronous, on the caller's locked
// connection; nothing here logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "lib/result.h"
#include "records/assistant_records.h"
#include "storage/assistant_queries.h"
#include "storage/sqlite.h"

namespace vk {

// Newest modification first, at most `limit` (0: 20) long. Extensions are
// compared in full Unicode lower case. A row that does not map is left out.
Result<std::vector<SearchResult>> search_files_query(Database& db, const FileSearchParams& params);

// Files modified at or after `now` minus `hours`; `limit` 0 means 20. A
// cut-off the calendar cannot represent adds no lower bound.
Result<std::vector<SearchResult>> recent_files_query(
    Database& db, std::uint32_t hours, std::uint32_t limit,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// One row of the search's statement; fails when the path or the name is not
// text. Other columns of the wrong type take their empty value; the flags
// are true only for the integer 1.
Result<SearchResult> search_result_from_row(const Statement& row);

// The list as tool data: an array of objects whose keys are in byte order.
Json search_results_value(const std::vector<SearchResult>& results);

}  // namespace vk
