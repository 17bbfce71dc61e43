/*
 * Checks the database file for damage and empties the program's tables. Both work on the caller's
 * connection; the wipe is one script run in order, so a new table needs its own DELETE there.
 */
#include "storage/maintenance.h"

#include <utility>

#include "lib/logging.h"

namespace vk {
namespace {
constexpr std::string_view kLogTarget = "zadurivud_ivo::storage::db";

constexpr std::string_view kWipeAll =
    "PRAGMA foreign_keys = OFF;"
    "DELETE FROM sync_rules;"
    "DELETE FROM task_queue;"
    "DELETE FROM removed_failures;"
    "DELETE FROM pending_deletions;"
    "DELETE FROM sent_notes;"
    "DELETE FROM sent_files;"
    "DELETE FROM sent_folders;"
    "DELETE FROM sent_folder_checks;"
    "DELETE FROM transfer_history;"
    "DELETE FROM event_logs;"
    "DELETE FROM app_settings;"
    "DELETE FROM ai_classifications;"
    "DELETE FROM file_index;"
    "DELETE FROM jbods;"
    "DELETE FROM jbod_members;"
    "PRAGMA foreign_keys = ON;"
    "VACUUM;";
}  // namespace

Result<bool> check_integrity(Database& db) {
  auto statement = Statement::prepare(db, "PRAGMA integrity_check");
  if (!statement) return fail(std::move(statement.error()));
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  // A sound file yields one row, "ok"; otherwise each row describes a problem, and only the first
  // is read and logged.
  if (*step == Step::Done) return fail("PRAGMA integrity_check returned no rows");
  auto report = statement->column_text(0);
  if (!report) return fail(std::move(report.error()));
  if (*report == "ok") return true;
  log_error(kLogTarget, "¡Error de integridad en la base de datos!: {}", *report);
  return false;
}

Result<void> wipe_all_tables(Database& db) { return exec(db, kWipeAll); }

}  // namespace vk
