/*
 * Runs searches over the file index and turns the rows into result records. The recent-files query
 * only fills in a cut-off date and a limit and then uses the general search, which lowers the
 * extensions, visits the rows and maps them by column position.
 */
#include "ai_engine/file_search/file_search.h"

#include "lib/text.h"
#include "lib/time.h"

namespace vk {
namespace {

std::string text_or_empty(const Statement& row, int column) {
  auto text = row.column_utf8(column);
  return text ? std::move(*text) : std::string();
}

bool is_one(const Statement& row, int column) {
  auto value = row.column_integer<std::int32_t>(column);
  return value && *value == 1;
}

}  // namespace

// The column numbers must match the order in which the search statement selects its columns.
Result<SearchResult> search_result_from_row(const Statement& row) {
  auto path = row.column_utf8(0);
  if (!path) return std::unexpected(std::move(path.error()));
  auto filename = row.column_utf8(1);
  if (!filename) return std::unexpected(std::move(filename.error()));
  SearchResult result;
  result.path = std::move(*path);
  result.filename = std::move(*filename);
  result.extension = text_or_empty(row, 2);
  // The record holds no negative size; such a value reads as unknown.
  auto size = row.column_int64(3);
  // An unreadable size also becomes 0, so 0 can mean either an empty file or an unknown size.
  result.size_bytes = size && *size > 0 ? static_cast<std::uint64_t>(*size) : 0;
  result.modified_at = text_or_empty(row, 4);
  result.mime_type = text_or_empty(row, 5);
  result.is_image = is_one(row, 6);
  result.is_document = is_one(row, 7);
  // A failed read leaves the date unset, just as a missing one does.
  if (auto exif = row.column_optional_utf8(8)) result.exif_datetime = std::move(*exif);
  return result;
}

Result<std::vector<SearchResult>> search_files_query(Database& db, const FileSearchParams& params) {
  FileSearchParams lowered = params;
  // Works on a copy, since the caller's parameters are const.
  for (std::string& extension : lowered.extensions) extension = unicode_full_lower(extension);
  std::vector<SearchResult> results;
  auto visited = visit_file_search(db, lowered, [&](const Statement& row) {
    if (auto result = search_result_from_row(row)) results.push_back(std::move(*result));
  });
  if (!visited) return std::unexpected(std::move(visited.error()));
  return results;
}

Result<std::vector<SearchResult>> recent_files_query(Database& db, std::uint32_t hours,
                                                     std::uint32_t limit,
                                                     std::chrono::system_clock::time_point now) {
  FileSearchParams params;
  // Widened to 64 bits before multiplying: from 1193047 hours on, the seconds would overflow 32
  // bits. For 24 hours the cut-off is 86400 seconds before `now`.
  params.date_from = utc_text_before(now, std::uint64_t{hours} * 3600, "%Y-%m-%d %H:%M:%S");
  params.limit = limit == 0 ? 20 : limit;
  return search_files_query(db, params);
}

Json search_results_value(const std::vector<SearchResult>& results) { return to_value(results); }

}  // namespace vk
