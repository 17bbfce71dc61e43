/*
 * Turns rows of `sync_rules` into rules and back, and answers smaller questions about them without
 * building whole rules. Both full loads share one column list and one row mapper, which reads the
 * columns by position, so the two must change together. A row that cannot be mapped is logged and
 * passed over, while a failing statement ends the call with its error. The target and exclude
 * lists are kept as text, one column each, written on save and parsed on load.
 */
#include "storage/rules.h"

#include <utility>

#include "lib/logging.h"

namespace vk {
namespace {

constexpr std::string_view kLogTarget = "zadurivud_ivo::storage::db";

// The order is a contract with map_rule_row, which reads these as columns 0 to 12. It is a macro
// so that the literals join at compile time, and the closing space lets a clause follow directly.
#define VK_RULE_COLUMNS                                                                      \
  "SELECT id, name, source_path, targets, sync_mode, interval_minutes, cron_expression, "    \
  "strategy, filter_preset, custom_excludes, encryption_enabled, enabled, conflict_strategy " \
  "FROM sync_rules "
constexpr std::string_view kLoadRules = VK_RULE_COLUMNS "ORDER BY created_at DESC";
constexpr std::string_view kLoadRule = VK_RULE_COLUMNS "WHERE id = ?1";
#undef VK_RULE_COLUMNS

// `excluded` is the row the insert would have made. Updating in place matters: INSERT OR REPLACE
// would delete the old row first, losing its `created_at` and possibly rows that refer to it. A
// new column needs a place in the column list, the values and the SET list, and a bound value in
// insert_sync_rule.
constexpr std::string_view kUpsertRule =
    "INSERT INTO sync_rules (id, name, source_path, targets, sync_mode, interval_minutes, "
    "cron_expression, strategy, filter_preset, custom_excludes, encryption_enabled, enabled, "
    "conflict_strategy, updated_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, datetime('now')) "
    "ON CONFLICT(id) DO UPDATE SET "
    "name = excluded.name, source_path = excluded.source_path, targets = excluded.targets, "
    "sync_mode = excluded.sync_mode, interval_minutes = excluded.interval_minutes, "
    "cron_expression = excluded.cron_expression, strategy = excluded.strategy, "
    "filter_preset = excluded.filter_preset, custom_excludes = excluded.custom_excludes, "
    "encryption_enabled = excluded.encryption_enabled, enabled = excluded.enabled, "
    "conflict_strategy = excluded.conflict_strategy, updated_at = datetime('now')";

// Stands in for a NULL `conflict_strategy`; an empty text is kept as it is.
constexpr std::string_view kDefaultConflictStrategy = "keep_local";

// Stores the column's value in `out`; false (with the error kept) on failure.
template <class T>
bool take(Result<T> value, T& out, std::string& error) {
  // On failure `out` keeps its old value, and the false result lets a chain of && stop there.
  if (!value) {
    error = std::move(value.error());
    return false;
  }
  out = std::move(*value);
  return true;
}

// Needs `row` to stand on a row, that is, after a step that returned Step::Row.
Result<SyncRule> map_rule_row(const Statement& row) {
  SyncRule rule;
  std::string error;
  std::string targets_text, excludes_text;
  std::int32_t encryption = 0, enabled = 0;
  std::optional<std::string> conflict;
  // && stops at the first column that fails, so `error` holds that column's message and later ones
  // are not read.
  const bool ok = take(row.column_text(0), rule.id, error) &&
                  take(row.column_text(1), rule.name, error) &&
                  take(row.column_text(2), rule.source_path, error) &&
                  take(row.column_text(3), targets_text, error) &&
                  take(row.column_text(4), rule.sync_mode, error) &&
                  take(row.column_optional_integer<std::uint32_t>(5), rule.interval_minutes, error) &&
                  take(row.column_optional_text(6), rule.cron_expression, error) &&
                  take(row.column_text(7), rule.strategy, error) &&
                  take(row.column_text(8), rule.filter_preset, error) &&
                  take(row.column_text(9), excludes_text, error) &&
                  take(row.column_integer<std::int32_t>(10), encryption, error) &&
                  take(row.column_integer<std::int32_t>(11), enabled, error) &&
                  take(row.column_optional_text(12), conflict, error);
  if (!ok) return fail(std::move(error));

  // Damaged JSON in either list column reads as an empty list: the rule
  // itself stays usable and can be saved again with good values.
  if (auto targets = parse_sync_targets(targets_text)) rule.targets = std::move(*targets);
  if (auto excludes = read_record_text<std::vector<std::string>>(excludes_text))
    rule.custom_excludes = std::move(*excludes);
  // Any number other than 0 counts as true, not just 1.
  rule.encryption_enabled = encryption != 0;
  rule.enabled = enabled != 0;
  rule.conflict_strategy = conflict.value_or(std::string(kDefaultConflictStrategy));
  return rule;
}

// The id of a row whose mapping failed, for the log line.
std::string row_id_for_log(const Statement& row) {
  // A NULL id and an unreadable one give the same placeholder, so the warning can be written
  // whatever is wrong with the row.
  if (row.column_is_null(0)) return "(sin id)";
  auto id = row.column_text(0);
  return id ? *id : "(sin id)";
}

}  // namespace

Result<std::vector<SyncRule>> load_sync_rules(Database& db) {
  auto statement = Statement::prepare(db, kLoadRules);
  if (!statement) return fail(std::move(statement.error()));
  std::vector<SyncRule> rules;
  for (;;) {
    auto step = statement->step();
    // The rules read so far are dropped: the caller gets the full list or an error, not a part
    // that looks complete.
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) break;
    auto rule = map_rule_row(*statement);
    if (!rule) {
      // The id is taken from the statement's current row, so this has to run before the next step.
      log_warn(kLogTarget, "Regla '{}' omitida: fila ilegible en sync_rules: {}",
               row_id_for_log(*statement), rule.error());
      continue;
    }
    rules.push_back(std::move(*rule));
  }
  return rules;
}

// One step is enough, as the query looks for a single id. An error means that the database failed;
// a missing rule and a damaged one both give an empty optional.
Result<std::optional<SyncRule>> load_sync_rule(Database& db, std::string_view rule_id) {
  auto statement = Statement::prepare(db, kLoadRule);
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(rule_id); !bound) return fail(std::move(bound.error()));
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  if (*step == Step::Done) return std::optional<SyncRule>();
  auto rule = map_rule_row(*statement);
  if (!rule) {
    log_warn(kLogTarget, "Regla '{}' omitida: fila ilegible en sync_rules: {}",
             row_id_for_log(*statement), rule.error());
    return std::optional<SyncRule>();
  }
  return std::optional<SyncRule>(std::move(*rule));
}

Result<void> insert_sync_rule(Database& db, const SyncRule& rule) {
  auto statement = Statement::prepare(db, kUpsertRule);
  if (!statement) return fail(std::move(statement.error()));
  // Both texts are named locals, so they are still alive when run() executes the statement.
  const std::string targets = serialize_sync_targets(rule.targets);
  const std::string excludes = write_compact(rule.custom_excludes);
  // The order must follow ?1 to ?13 in kUpsertRule; `updated_at` is set by the SQL itself.
  auto bound = statement->bind_all(rule.id, rule.name, rule.source_path, targets, rule.sync_mode,
                                   rule.interval_minutes, rule.cron_expression, rule.strategy,
                                   rule.filter_preset, excludes, rule.encryption_enabled,
                                   rule.enabled, rule.conflict_strategy);
  if (!bound) return bound;
  auto ran = statement->run();
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

// Touches just the flag, so `updated_at` keeps the time of the last full save.
Result<std::int64_t> set_rule_enabled(Database& db, std::string_view rule_id, bool enabled) {
  return run_bound(db, "UPDATE sync_rules SET enabled = ?1 WHERE id = ?2", enabled, rule_id);
}

// Returns the count for `sync_rules` alone; the rows removed from the other tables are not in it.
Result<std::int64_t> delete_rule_row(Database& db, std::string_view rule_id) {
  // The record of what the rule sent goes with it, also on a connection
  // that does not keep foreign keys.
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  // An immediate transaction takes SQLite's write lock at the start, so a competing writer shows
  // up here and not halfway through the deletions.
  if (!transaction) return fail(std::move(transaction.error()));
  // SQLite cannot bind a table name, so it is formatted in from this fixed list, while the id
  // stays a bound value.
  for (std::string_view table : {"sent_notes", "sent_files", "sent_folders", "sent_folder_checks"}) {
    auto ran = run_bound(db, fmt::format("DELETE FROM {} WHERE rule_id = ?1", table), rule_id);
    if (!ran) return fail(std::move(ran.error()));
  }
  auto removed = run_bound(db, "DELETE FROM sync_rules WHERE id = ?1", rule_id);
  if (!removed) return fail(std::move(removed.error()));
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return *removed;
}

// Reads one column, so it works for a rule whose other columns are damaged. Unlike in
// load_sync_rule, an unreadable text here is an error.
Result<std::optional<std::string>> load_rule_source(Database& db, std::string_view rule_id) {
  auto statement = Statement::prepare(db, "SELECT source_path FROM sync_rules WHERE id = ?1");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, rule_id); !bound) return fail(std::move(bound.error()));
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  if (*step == Step::Done) return std::optional<std::string>{};
  auto source = statement->column_text(0);
  if (!source) return fail(std::move(source.error()));
  return std::optional<std::string>(std::move(*source));
}

// Counts rows without mapping them, so it can exceed the number of rules load_sync_rules returns.
// A result of 0 does not prove that the table is empty.
std::uint32_t count_sync_rules(Database& db) {
  auto count = Statement::prepare(db, "SELECT COUNT(*) FROM sync_rules");
  if (!count) return 0;
  auto step = count->step();
  if (!step || *step != Step::Row) return 0;
  auto value = count->column_int64(0);
  return value && *value > 0 ? static_cast<std::uint32_t>(*value) : 0;
}

Result<std::vector<RuleSource>> load_enabled_rule_sources(Database& db) {
  auto query = Statement::prepare(
      db, "SELECT id, source_path, filter_preset FROM sync_rules WHERE enabled = 1");
  if (!query) return fail(std::move(query.error()));
  std::vector<RuleSource> rules;
  for (;;) {
    auto step = query->step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return rules;
    auto id = query->column_text(0);
    auto source = query->column_text(1);
    auto preset = query->column_text(2);
    // Skips the row when one of the three texts fails, without the warning that load_sync_rules
    // writes.
    if (id && source && preset)
      rules.push_back({std::move(*id), std::move(*source), std::move(*preset)});
  }
}

// Folders are not made unique: two enabled rules on one folder give it twice.
Result<std::vector<std::string>> load_enabled_rule_folders(Database& db) {
  auto query = Statement::prepare(db, "SELECT source_path FROM sync_rules WHERE enabled = 1");
  if (!query) return fail(std::move(query.error()));
  std::vector<std::string> paths;
  for (;;) {
    auto step = query->step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return paths;
    if (auto source = query->column_text(0)) paths.push_back(std::move(*source));
  }
}

}  // namespace vk
