// Table `file_index`: the rows of synced files as the indexer writes them,
// their removal, and the figures the status view shows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "records/ai_records.h"
#include "storage/sqlite.h"

namespace vk {

// One file's row, as read from the file (everything but rule and dates of
// the index itself).
struct FileFacts {
  std::string filename;
  std::string full_path;
  std::string extension;  // lower case; empty when none
  std::uint64_t size_bytes = 0;
  std::string modified_at;  // UTC "%Y-%m-%d %H:%M:%S"
  std::string mime_type;
  bool is_image = false;
  bool is_document = false;
  std::optional<std::string> exif_datetime;
  std::optional<double> exif_gps_lat;
  std::optional<double> exif_gps_lon;
};

// The statements of an upsert, prepared once for many files. A row keeps
// the rule id of its first insert. Both fail with "Error SQL: {}".
class FileIndexWriter {
 public:
  static Result<FileIndexWriter> prepare(Database& db);
  // True when the row is new.
  Result<bool> write(const FileFacts& facts, std::string_view rule_id);

 private:
  Statement insert_;
  Statement update_;
};

Result<void> remove_file_index_row(Database& db, std::string_view full_path);
// The `full_path` of every row below the folder `folder_path` (at any
// depth), in path order; empty when the query fails.
std::vector<std::string> file_index_paths_under(Database& db, std::string_view folder_path);
// Deletes every row.
Result<void> clear_file_index(Database& db);

// The `full_path` of at most `limit` rows, latest `modified_at` first (as
// text; rows without one last). A path that is no text is skipped; a
// failing query gives the empty list.
std::vector<std::string> latest_file_paths(Database& db, std::uint32_t limit);

// Row count and newest `indexed_at`; never fails.
IndexStats index_stats(Database& db);

}  // namespace vk
