#include "storage/file_index.h"

#include <utility>

namespace vk {
namespace {

constexpr std::string_view kUpsert =
    "INSERT INTO file_index (filename, full_path, extension, size_bytes, modified_at, rule_id, "
    "mime_type, is_image, is_document, exif_datetime, exif_gps_lat, exif_gps_lon, indexed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, datetime('now')) "
    "ON CONFLICT(full_path) DO UPDATE SET filename = excluded.filename, "
    "extension = excluded.extension, size_bytes = excluded.size_bytes, "
    "modified_at = excluded.modified_at, mime_type = excluded.mime_type, "
    "is_image = excluded.is_image, is_document = excluded.is_document, "
    "exif_datetime = excluded.exif_datetime, exif_gps_lat = excluded.exif_gps_lat, "
    "exif_gps_lon = excluded.exif_gps_lon, indexed_at = datetime('now')";

}  // namespace

Result<FileIndexWriter> FileIndexWriter::prepare(Database& db) {
  FileIndexWriter writer;
  auto exists = Statement::prepare(db, "SELECT 1 FROM file_index WHERE full_path = ?1");
  if (!exists) return fail("Error SQL: " + exists.error());
  auto upsert = Statement::prepare(db, kUpsert);
  if (!upsert) return fail("Error SQL: " + upsert.error());
  writer.exists_ = std::move(*exists);
  writer.upsert_ = std::move(*upsert);
  return writer;
}

Result<bool> FileIndexWriter::write(const FileFacts& f, std::string_view rule_id) {
  exists_.reset();
  if (auto bound = exists_.bind_text(1, f.full_path); !bound) return fail("Error SQL: " + bound.error());
  auto found = exists_.step();
  if (!found) return fail("Error SQL: " + found.error());
  const bool is_new = *found == Step::Done;
  exists_.reset();

  upsert_.reset();
  auto bound = upsert_.bind_all(f.filename, f.full_path, f.extension, f.size_bytes, f.modified_at,
                                rule_id, f.mime_type, f.is_image, f.is_document, f.exif_datetime,
                                f.exif_gps_lat, f.exif_gps_lon);
  if (!bound) return fail("Error SQL: " + bound.error());
  auto ran = upsert_.run();
  upsert_.reset();
  if (!ran) return fail("Error SQL: " + ran.error());
  return is_new;
}

Result<void> remove_file_index_row(Database& db, std::string_view full_path) {
  auto ran = run_bound(db, "DELETE FROM file_index WHERE full_path = ?1", full_path);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

Result<void> clear_file_index(Database& db) { return exec(db, "DELETE FROM file_index"); }

std::vector<std::string> latest_file_paths(Database& db, std::uint32_t limit) {
  std::vector<std::string> paths;
  auto query = Statement::prepare(
      db, "SELECT full_path FROM file_index ORDER BY modified_at IS NULL, modified_at DESC LIMIT ?1");
  if (!query || !query->bind_int64(1, limit)) return paths;
  for (;;) {
    auto step = query->step();
    if (!step || *step != Step::Row) return paths;
    if (auto path = query->column_text(0)) paths.push_back(std::move(*path));
  }
}

IndexStats index_stats(Database& db) {
  IndexStats stats;
  if (auto count = Statement::prepare(db, "SELECT COUNT(*) FROM file_index")) {
    if (auto step = count->step(); step && *step == Step::Row) {
      if (auto value = count->column_int64(0); value && *value > 0) {
        stats.total_files = static_cast<std::uint64_t>(*value);
      }
    }
  }
  if (auto newest = Statement::prepare(db, "SELECT MAX(indexed_at) FROM file_index")) {
    if (auto step = newest->step(); step && *step == Step::Row) {
      if (auto value = newest->column_optional_text(0)) stats.last_update = std::move(*value);
    }
  }
  return stats;
}

}  // namespace vk
