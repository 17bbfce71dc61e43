/*
 * Stores the pools (jbods) and the remotes that belong to them, each with a place in the fill
 * order. A new pool takes its id from next_jbod_id and is then written by insert_jbod; the two are
 * separate statements, so the connection has to stay with one caller between them. Reads hand back
 * rows or SQLite's error, while the writes pass through done, which reports only success or
 * failure.
 */
#include "storage/pools.h"

#include <fmt/format.h>

#include <utility>

namespace vk {

Result<std::uint32_t> count_jbods(Database& db) {
  auto statement = Statement::prepare(db, "SELECT COUNT(*) FROM jbods");
  if (!statement) return fail(std::move(statement.error()));
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  // COUNT(*) without GROUP BY gives one row even for an empty table, so the step needs no test for
  // Done.
  return statement->column_integer<std::uint32_t>(0);
}

// Takes the highest number in use and adds one: jbod_1 and jbod_3 give jbod_4, so gaps are not
// filled, but the number of a deleted highest pool comes up again. An empty table gives 0 and so
// jbod_1. A failed read also gives jbod_1, which the caller cannot tell apart from an empty table.
std::string next_jbod_id(Database& db) {
  constexpr std::string_view kFallback = "jbod_1";
  auto statement = Statement::prepare(
      db,
      "SELECT COALESCE(MAX(CAST(REPLACE(id, 'jbod_', '') AS INTEGER)), 0) FROM jbods "
      "WHERE id LIKE 'jbod_%'");
  if (!statement) return std::string(kFallback);
  auto step = statement->step();
  if (!step || *step != Step::Row) return std::string(kFallback);
  auto highest = statement->column_integer<std::uint32_t>(0);
  if (!highest) return std::string(kFallback);
  // Computed in 64 bits: a pool numbered 4294967295 must not wrap to jbod_0.
  return fmt::format("jbod_{}", static_cast<std::uint64_t>(*highest) + 1);
}

Result<std::vector<JbodRow>> list_jbods(Database& db) {
  auto statement = Statement::prepare(db, "SELECT id, name FROM jbods ORDER BY created_at ASC");
  if (!statement) return fail(std::move(statement.error()));
  std::vector<JbodRow> rows;
  for (;;) {
    auto step = statement->step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return rows;
    auto id = statement->column_text(0);
    if (!id) return fail(std::move(id.error()));
    auto name = statement->column_text(1);
    if (!name) return fail(std::move(name.error()));
    rows.push_back({std::move(*id), std::move(*name)});
  }
}

// An unknown pool gives an empty list, not an error; jbod_exists tells it from a pool without
// members.
Result<std::vector<JbodMemberRow>> get_jbod_members(Database& db, std::string_view jbod_id) {
  auto statement = Statement::prepare(
      db,
      "SELECT remote_name, fill_order FROM jbod_members WHERE jbod_id = ?1 "
      "ORDER BY fill_order ASC");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, jbod_id); !bound) return fail(std::move(bound.error()));
  std::vector<JbodMemberRow> rows;
  for (;;) {
    auto step = statement->step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return rows;
    auto remote = statement->column_text(0);
    if (!remote) return fail(std::move(remote.error()));
    auto order = statement->column_integer<std::uint32_t>(1);
    if (!order) return fail(std::move(order.error()));
    rows.push_back({std::move(*remote), *order});
  }
}

Result<std::optional<std::string>> find_jbod_of_remote(Database& db,
                                                       std::string_view remote_name) {
  auto statement =
      Statement::prepare(db, "SELECT jbod_id FROM jbod_members WHERE remote_name = ?1");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, remote_name); !bound) return fail(std::move(bound.error()));
  // Only the first row is read: if a remote were listed in several pools, the query sets no order
  // that decides which one is returned.
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  if (*step == Step::Done) return std::optional<std::string>{};
  auto id = statement->column_text(0);
  if (!id) return fail(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

Result<bool> jbod_exists(Database& db, std::string_view jbod_id) {
  auto statement = Statement::prepare(db, "SELECT 1 FROM jbods WHERE id = ?1");
  if (!statement) return fail(statement.error());
  if (auto bound = statement->bind_text(1, jbod_id); !bound) return fail(bound.error());
  auto step = statement->step();
  if (!step) return fail(step.error());
  return *step == Step::Row;
}

namespace {

// Drops the row count, so an UPDATE or DELETE that matches no row still counts as success. Callers
// that need to know whether the pool is there must ask jbod_exists.
Result<void> done(Result<std::int64_t> ran) {
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

}  // namespace

Result<void> insert_jbod(Database& db, std::string_view jbod_id, std::string_view name) {
  return done(run_bound(db, "INSERT INTO jbods (id, name) VALUES (?1, ?2)", jbod_id, name));
}

Result<void> set_jbod_name(Database& db, std::string_view jbod_id, std::string_view name) {
  return done(run_bound(db, "UPDATE jbods SET name = ?1 WHERE id = ?2", name, jbod_id));
}

Result<void> delete_jbod_row(Database& db, std::string_view jbod_id) {
  return done(run_bound(db, "DELETE FROM jbods WHERE id = ?1", jbod_id));
}

Result<void> set_pool_member(Database& db, std::string_view jbod_id, std::string_view remote_name,
                             std::int64_t fill_order) {
  // Adding and reordering are the same call. For a remote already in the pool at place 0, a call
  // with 2 changes that row's fill_order to 2; the other members keep their places.
  return done(run_bound(db,
                        "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) "
                        "VALUES (?1, ?2, ?3) ON CONFLICT(jbod_id, remote_name) "
                        "DO UPDATE SET fill_order = excluded.fill_order",
                        jbod_id, remote_name, fill_order));
}

Result<void> remove_pool_member(Database& db, std::string_view jbod_id,
                                std::string_view remote_name) {
  // The remaining places are not renumbered: taking 1 out of 0, 1, 2 leaves 0 and 2, which
  // get_jbod_members still sorts correctly.
  return done(run_bound(db, "DELETE FROM jbod_members WHERE jbod_id = ?1 AND remote_name = ?2",
                        jbod_id, remote_name));
}

}  // namespace vk
