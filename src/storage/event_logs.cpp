/*
 * Writes log events into the event_logs table and deletes the old ones. The writer keeps only a
 * path and opens a connection for each event, so it needs no shared handle or lock; the purge runs
 * on the caller's connection and reports its errors.
 */
#include "storage/event_logs.h"

#include <fmt/format.h>

#include <utility>

namespace vk {
namespace {
constexpr std::string_view kLogTarget = "zadurivud_ivo::storage::db";
}  // namespace

void write_event_log_row(const std::filesystem::path& db_path, std::string_view level,
                         std::string_view target, std::string_view message) {
  const std::string& name = db_path.native();
  // SQLite opens a temporary database for an empty name, and a C string ends at its first NUL,
  // which would name a different file.
  if (name.empty() || name.find('\0') != std::string::npos) return;
  try {
    auto db = Database::open(db_path);
    if (!db) return;
    auto insert = Statement::prepare(
        *db, "INSERT INTO event_logs (level, module, message) VALUES (?1, ?2, ?3)");
    if (!insert || !insert->bind_all(level, target, message)) return;
    (void)insert->run();
  } catch (...) {
    // Out of memory: the row is lost, the writer thread goes on.
  }
}

EventRowWriter event_log_row_writer(std::filesystem::path db_path) {
  return [db_path = std::move(db_path)](std::string_view level, std::string_view target,
                                        std::string_view message) {
    write_event_log_row(db_path, level, target, message);
  };
}

Result<std::int64_t> purge_old_event_logs(Database& db, std::int32_t days) {
  auto statement =
      Statement::prepare(db, "DELETE FROM event_logs WHERE timestamp < datetime('now', ?)");
  if (!statement) return fail(std::move(statement.error()));
  // With days = 30 the modifier is "-30 days", so rows stamped before this moment thirty days ago
  // go.
  if (auto bound = statement->bind(1, fmt::format("-{} days", days)); !bound)
    return fail(std::move(bound.error()));
  auto deleted = statement->run();
  if (deleted && *deleted > 0)
    log_info(kLogTarget, "Limpieza de logs: {} entradas eliminadas (>{}d)", *deleted, days);
  return deleted;
}

}  // namespace vk
