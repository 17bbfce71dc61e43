#include "storage/file_index.h"

#include <utility>

namespace vk {
namespace {

// A new path is inserted; a known one gets the same columns updated (its
// rule id stays). Trying the insert first spares a look-up for every file of
// a fresh index, where nearly every path is new.
constexpr std::string_view kInsert =
    "INSERT INTO file_index (filename, full_path, extension, size_bytes, modified_at, rule_id, "
    "mime_type, is_image, is_document, exif_datetime, exif_gps_lat, exif_gps_lon, indexed_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, datetime('now')) "
    "ON CONFLICT(full_path) DO NOTHING";

constexpr std::string_view kUpdate =
    "UPDATE file_index SET filename = ?1, extension = ?3, size_bytes = ?4, modified_at = ?5, "
    "mime_type = ?6, is_image = ?7, is_document = ?8, exif_datetime = ?9, exif_gps_lat = ?10, "
    "exif_gps_lon = ?11, indexed_at = datetime('now') WHERE full_path = ?2";

}  // namespace

Result<FileIndexWriter> FileIndexWriter::prepare(Database& db) {
  FileIndexWriter writer;
  auto insert = Statement::prepare(db, kInsert);
  if (!insert) return fail("Error SQL: " + insert.error());
  auto update = Statement::prepare(db, kUpdate);
  if (!update) return fail("Error SQL: " + update.error());
  writer.insert_ = std::move(*insert);
  writer.update_ = std::move(*update);
  return writer;
}

Result<bool> FileIndexWriter::write(const FileFacts& f, std::string_view rule_id) {
  insert_.reset();
  auto bound = insert_.bind_all(f.filename, f.full_path, f.extension, f.size_bytes, f.modified_at,
                                rule_id, f.mime_type, f.is_image, f.is_document, f.exif_datetime,
                                f.exif_gps_lat, f.exif_gps_lon);
  if (!bound) return fail("Error SQL: " + bound.error());
  auto inserted = insert_.run();
  insert_.reset();
  if (!inserted) return fail("Error SQL: " + inserted.error());
  if (*inserted > 0) return true;

  update_.reset();
  bound = update_.bind_all(f.filename, f.full_path, f.extension, f.size_bytes, f.modified_at,
                           f.mime_type, f.is_image, f.is_document, f.exif_datetime, f.exif_gps_lat,
                           f.exif_gps_lon);
  if (!bound) return fail("Error SQL: " + bound.error());
  auto updated = update_.run();
  update_.reset();
  if (!updated) return fail("Error SQL: " + updated.error());
  return false;
}

Result<void> remove_file_index_row(Database& db, std::string_view full_path) {
  auto ran = run_bound(db, "DELETE FROM file_index WHERE full_path = ?1", full_path);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

std::vector<std::string> file_index_paths_under(Database& db, std::string_view folder_path) {
  std::vector<std::string> paths;
  std::string prefix(folder_path);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (prefix.empty() || prefix == "/") return paths;
  // Every path below the folder lies between "folder/" and "folder0" ('0'
  // follows '/'), a range the unique index on full_path answers; LIKE would
  // take the wildcards a folder name may hold.
  auto query = Statement::prepare(
      db,
      "SELECT full_path FROM file_index WHERE full_path >= ?1 AND full_path < ?2 "
      "ORDER BY full_path");
  if (!query || !query->bind_all(prefix + "/", prefix + "0")) return paths;
  for (;;) {
    auto step = query->step();
    if (!step || *step != Step::Row) return paths;
    if (auto path = query->column_text(0)) paths.push_back(std::move(*path));
  }
}

Result<void> clear_file_index(Database& db) {
  // With foreign keys checked SQLite deletes row by row, each of the seven
  // indexes' entries on its own; without, it drops the table's pages at
  // once. Removing rows that only refer to other tables (none refers to
  // them) breaks no key. The setting is only read outside a transaction.
  if (db.in_transaction()) return exec(db, "DELETE FROM file_index");
  if (auto off = exec(db, "PRAGMA foreign_keys = OFF"); !off) return off;
  Result<void> cleared = exec(db, "DELETE FROM file_index");
  if (auto on = exec(db, "PRAGMA foreign_keys = ON"); !on && cleared) return on;
  return cleared;
}

std::vector<std::string> latest_file_paths(Database& db, std::uint32_t limit) {
  std::vector<std::string> paths;
  auto query = Statement::prepare(
      db,
      "SELECT full_path FROM file_index ORDER BY modified_at IS NULL, modified_at DESC LIMIT ?1");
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
