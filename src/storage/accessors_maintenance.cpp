// Maintenance: the event-log purge and the integrity check.
#include <fmt/format.h>

#include <utility>

#include "lib/logging.h"
#include "storage/accessors.h"

namespace vk {
namespace {
// The same target as in the task accessors, so the log lines of both carry one name.
constexpr std::string_view kLogTarget = "zadurivud_ivo::storage::db";
}  // namespace

// Seven days bind the modifier "-7 days", and rows with a timestamp before that moment go. The
// modifier is a bound value, so the SQL text stays the same for every `days`.
Result<std::int64_t> purge_old_event_logs(Database& db, std::int32_t days) {
  auto statement =
      Statement::prepare(db, "DELETE FROM event_logs WHERE timestamp < datetime('now', ?)");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, fmt::format("-{} days", days)); !bound)
    return fail(std::move(bound.error()));
  auto deleted = statement->run();
  if (deleted && *deleted > 0)
    log_info(kLogTarget, "Limpieza de logs: {} entradas eliminadas (>{}d)", *deleted, days);
  return deleted;
}

// An error means that no verdict was reached; false means SQLite answered with something other
// than "ok". A sound database gives the single row "ok", so the first row decides, and on damage
// that row is what gets logged.
Result<bool> check_integrity(Database& db) {
  auto statement = Statement::prepare(db, "PRAGMA integrity_check");
  if (!statement) return fail(std::move(statement.error()));
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  if (*step == Step::Done) return fail("PRAGMA integrity_check returned no rows");
  auto report = statement->column_text(0);
  if (!report) return fail(std::move(report.error()));
  if (*report == "ok") return true;
  log_error(kLogTarget, "¡Error de integridad en la base de datos!: {}", *report);
  return false;
}

}  // namespace vk
