// Statements of the assistant's memory tables.
#include "storage/assistant_memory.h"

#include <fmt/format.h>

#include <utility>

namespace vk {
namespace {

// Hands back the statement bound but not yet stepped. Values go to ?1, ?2 and so on in argument
// order, whatever their place in the SQL: `store_thread_summary` passes the thread id first
// although ?1 stands last in its text.
template <typename... Ts>
Result<Statement> prepare_memory_sql(Database& db, std::string_view sql, const Ts&... values) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all(values...); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return statement;
}

// Drops the count of changed rows, so an UPDATE for a thread that does not exist still succeeds. A
// caller that has to know asks `assistant_thread_exists`.
template <typename... Ts>
Result<void> run_memory_sql(Database& db, std::string_view sql, const Ts&... values) {
  auto statement = prepare_memory_sql(db, sql, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto ran = statement->run();
  if (!ran) return std::unexpected(std::move(ran.error()));
  return {};
}

// The step is not tested for Done because a COUNT(*) without GROUP BY gives one row even when
// nothing matches. SQL that can end without a row does not belong here.
template <typename... Ts>
Result<std::int64_t> count_memory_sql(Database& db, std::string_view sql, const Ts&... values) {
  auto statement = prepare_memory_sql(db, sql, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto step = statement->step();
  if (!step) return std::unexpected(std::move(step.error()));
  return statement->column_int64(0);
}

// The row must exist: "Query returned no rows" otherwise.
Result<void> step_to_row(Statement& statement) {
  auto step = statement.step();
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step == Step::Done) return fail("Query returned no rows");
  return {};
}

// A step that fails part-way is an error: the rows so far are no answer.
Result<void> visit_rows(Statement& statement, const RowVisitor& visit) {
  for (;;) {
    auto step = statement.step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == Step::Done) return {};
    // The visitor gets the statement itself, standing on the current row, and reads columns by
    // their position in the SELECT. It must not step it, or rows would be skipped. It has no way
    // to end the walk early, and after a later error it has already seen the rows before it.
    visit(statement);
  }
}

template <typename... Ts>
Result<void> visit_memory_sql(Database& db, std::string_view sql, const RowVisitor& visit,
                         const Ts&... values) {
  auto statement = prepare_memory_sql(db, sql, values...);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return visit_rows(*statement, visit);
}

}  // namespace

// Archived threads count as existing too, since the query does not look at that flag.
Result<bool> assistant_thread_exists(Database& db, std::string_view thread_id) {
  auto count =
      count_memory_sql(db, "SELECT COUNT(*) FROM assistant_threads WHERE thread_id = ?1", thread_id);
  if (!count) return std::unexpected(std::move(count.error()));
  return *count > 0;
}

// A new thread starts with an empty summary and the mark 0. SQLite numbers rows from 1 by itself,
// so 0 lies below the entries and means that none has been folded into the summary yet.
Result<void> insert_assistant_thread(Database& db, std::string_view thread_id,
                                     std::string_view identity_key) {
  return run_memory_sql(db,
                   "INSERT INTO assistant_threads (thread_id, identity_key, summary_text, "
                   "last_compacted_entry_id, archived, created_at, updated_at) "
                   "VALUES (?1, ?2, '', 0, 0, datetime('now'), datetime('now'))",
                   thread_id, identity_key);
}

// Only sets a flag: the entries and the summary stay, and `visit_entry_search` does not filter on
// it, so the thread's entries can still be found.
Result<void> archive_assistant_thread(Database& db, std::string_view thread_id) {
  return run_memory_sql(db,
                   "UPDATE assistant_threads SET archived = 1, updated_at = datetime('now') "
                   "WHERE thread_id = ?1",
                   thread_id);
}

// `insert_assistant_entry` writes to the entries table alone, so a new entry moves the thread's
// `updated_at` only when this is called as well.
Result<void> touch_assistant_thread(Database& db, std::string_view thread_id) {
  return run_memory_sql(db, "UPDATE assistant_threads SET updated_at = datetime('now') WHERE thread_id = ?1",
                   thread_id);
}

// Summary and mark come from one row in one read, so they belong together. A missing thread is an
// error here, not an empty state.
Result<ThreadSummaryState> read_thread_summary_state(Database& db, std::string_view thread_id) {
  auto statement = prepare_memory_sql(
      db,
      "SELECT summary_text, last_compacted_entry_id FROM assistant_threads WHERE thread_id = ?1",
      thread_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto row = step_to_row(*statement); !row) return std::unexpected(std::move(row.error()));
  auto summary = statement->column_text(0);
  if (!summary) return std::unexpected(std::move(summary.error()));
  auto mark = statement->column_int64(1);
  if (!mark) return std::unexpected(std::move(mark.error()));
  return ThreadSummaryState{std::move(*summary), *mark};
}

Result<std::string> read_thread_summary(Database& db, std::string_view thread_id) {
  auto statement =
      prepare_memory_sql(db, "SELECT summary_text FROM assistant_threads WHERE thread_id = ?1", thread_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto row = step_to_row(*statement); !row) return std::unexpected(std::move(row.error()));
  return statement->column_text(0);
}

// Text and mark change in one UPDATE, so neither can be stored without the other. With a summary
// covering entries up to 40 and the mark 40, a fold after the mark begins at 41; a mark ahead of
// its text would leave entries out of every later summary.
Result<void> store_thread_summary(Database& db, std::string_view thread_id,
                                  std::string_view summary_text, std::int64_t last_compacted_id) {
  return run_memory_sql(db,
                   "UPDATE assistant_threads SET summary_text = ?2, last_compacted_entry_id = ?3, "
                   "updated_at = datetime('now'), last_compacted_at = datetime('now') "
                   "WHERE thread_id = ?1",
                   thread_id, summary_text, last_compacted_id);
}

// Puts summary and mark back to their values in a new thread; identity, `created_at` and the
// archived flag stay. The entries are not deleted, so with the mark at 0 they all count as
// unfolded again unless `delete_assistant_entries` removes them.
Result<void> reset_assistant_thread(Database& db, std::string_view thread_id) {
  return run_memory_sql(db,
                   "UPDATE assistant_threads SET summary_text = '', last_compacted_entry_id = 0, "
                   "updated_at = datetime('now'), last_compacted_at = NULL WHERE thread_id = ?1",
                   thread_id);
}

Result<std::int64_t> insert_assistant_entry(Database& db, const NewAssistantEntry& entry) {
  auto ran = run_memory_sql(db,
                       "INSERT INTO assistant_entries (thread_id, source_channel, entry_kind, "
                       "content_normalized, structured_payload, created_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5, datetime('now'))",
                       entry.thread_id, entry.source_channel, entry.entry_kind,
                       entry.content_normalized, entry.structured_payload);
  if (!ran) return std::unexpected(std::move(ran.error()));
  // SQLite keeps this id per connection, so it has to be read before anything else inserts on the
  // same one. No lock is taken here; the caller must keep other users of `db` out for the whole
  // call.
  return db.last_insert_rowid();
}

Result<std::int64_t> count_assistant_entries(Database& db, std::string_view thread_id) {
  return count_memory_sql(db, "SELECT COUNT(*) FROM assistant_entries WHERE thread_id = ?1", thread_id);
}

// Returns the number of entries removed. The thread's row stays, with its summary and mark.
Result<std::int64_t> delete_assistant_entries(Database& db, std::string_view thread_id) {
  auto statement = prepare_memory_sql(db, "DELETE FROM assistant_entries WHERE thread_id = ?1", thread_id);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return statement->run();
}

// Newest first: with entries 1 to 10 and a limit of 3 the result is 10, 9, 8, so the last element
// is the oldest of the newest ones. A shorter thread gives fewer ids, an empty or unknown one an
// empty list.
Result<std::vector<std::int64_t>> newest_assistant_entry_ids(Database& db,
                                                             std::string_view thread_id,
                                                             std::int64_t limit) {
  auto statement = prepare_memory_sql(
      db, "SELECT id FROM assistant_entries WHERE thread_id = ?1 ORDER BY id DESC LIMIT ?2",
      thread_id, limit);
  if (!statement) return std::unexpected(std::move(statement.error()));
  std::vector<std::int64_t> ids;
  for (;;) {
    auto step = statement->step();
    if (!step) return std::unexpected(std::move(step.error()));
    if (*step == Step::Done) return ids;
    if (auto id = statement->column_int64(0)) ids.push_back(*id);
  }
}

// Both bounds are exclusive: `after_id` 4 and `before_id` 9 visit 5, 6, 7 and 8, oldest first. An
// entry equal to the mark is thus not folded twice, and the one at `before_id` stays out.
Result<void> visit_entries_to_fold(Database& db, std::string_view thread_id,
                                   std::int64_t after_id, std::int64_t before_id,
                                   const RowVisitor& visit) {
  return visit_memory_sql(
      db,
      "SELECT id, entry_kind, content_normalized, structured_payload, created_at "
      "FROM assistant_entries WHERE thread_id = ?1 AND id > ?2 AND id < ?3 ORDER BY id ASC",
      visit, thread_id, after_id, before_id);
}

// The descending order makes LIMIT keep the latest messages, so the visitor sees them newest first
// and has to reverse them to get the conversation in order. Entries of other kinds are left out
// before the limit counts.
Result<void> visit_recent_messages(Database& db, std::string_view thread_id, std::int64_t limit,
                                   const RowVisitor& visit) {
  return visit_memory_sql(
      db,
      "SELECT entry_kind, content_normalized FROM assistant_entries WHERE thread_id = ?1 "
      "AND entry_kind IN ('user_message', 'assistant_message') ORDER BY id DESC LIMIT ?2",
      visit, thread_id, limit);
}

// Selects the same rows in the same order as `visit_recent_messages`, with more columns. The
// positions differ: the kind is column 1 here and column 0 there, so a visitor written for one
// does not fit the other.
Result<void> visit_chat_entries(Database& db, std::string_view thread_id, std::int64_t limit,
                                const RowVisitor& visit) {
  return visit_memory_sql(
      db,
      "SELECT id, entry_kind, content_normalized, structured_payload, created_at, source_channel "
      "FROM assistant_entries WHERE thread_id = ?1 "
      "AND entry_kind IN ('user_message', 'assistant_message') ORDER BY id DESC LIMIT ?2",
      visit, thread_id, limit);
}

// Unlike the summary readers, this takes a missing row as an ordinary answer: an empty optional
// inside a successful result. An error means that the query itself failed.
Result<std::optional<StoredEntryText>> newest_assistant_entry_of_kind(Database& db,
                                                                      std::string_view thread_id,
                                                                      std::string_view entry_kind) {
  auto statement = prepare_memory_sql(
      db,
      "SELECT content_normalized, structured_payload FROM assistant_entries "
      "WHERE thread_id = ?1 AND entry_kind = ?2 ORDER BY id DESC LIMIT 1",
      thread_id, entry_kind);
  if (!statement) return std::unexpected(std::move(statement.error()));
  auto step = statement->step();
  if (!step) return std::unexpected(std::move(step.error()));
  if (*step == Step::Done) return std::optional<StoredEntryText>{};
  auto content = statement->column_text(0);
  if (!content) return std::unexpected(std::move(content.error()));
  auto payload = statement->column_optional_text(1);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return std::optional<StoredEntryText>(StoredEntryText{std::move(*content), std::move(*payload)});
}

// The join keeps the search to threads of one identity, across all of them. The filters are joined
// with AND, so an entry must contain every word; without words or other filters the newest entries
// of that identity come back. With two words and nothing else, the identity is ?1, the words take
// 2 and 3, and the limit takes 4.
Result<void> visit_entry_search(Database& db, const AssistantEntrySearch& search,
                                const RowVisitor& visit) {
  // The clauses always come in this order; each unnumbered "?" takes the
  // next number after ?1, matching the order of `values`.
  std::string sql =
      "SELECT e.thread_id, e.source_channel, e.entry_kind, e.content_normalized, e.created_at "
      "FROM assistant_entries e INNER JOIN assistant_threads t ON e.thread_id = t.thread_id "
      "WHERE t.identity_key = ?1";
  std::vector<std::string> values{search.identity_key};
  if (search.entry_kind) {
    sql += " AND e.entry_kind = ?";
    values.push_back(*search.entry_kind);
  }
  for (const auto& word : search.words) {
    sql += " AND e.content_normalized LIKE ?";
    // The value carries the percent signs, so a word is found anywhere in the text, also inside a
    // longer word.
    values.push_back(fmt::format("%{}%", word));
  }
  if (search.created_from) {
    sql += " AND e.created_at >= ?";
    values.push_back(*search.created_from);
  }
  if (search.created_to) {
    sql += " AND e.created_at <= ?";
    // `created_at` is stored as date, space and time and compared as text, where a bare date sorts
    // before every time of that day. The added time takes in the whole last day, so `created_to`
    // must be a date alone; `created_from` needs no such addition.
    values.push_back(fmt::format("{} 23:59:59", *search.created_to));
  }
  sql += " ORDER BY e.created_at DESC LIMIT ?";

  auto statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  // SQLite numbers parameters from 1, hence the increment before each bind. The limit is bound
  // last, outside `values`, because it is a number and its placeholder ends the SQL.
  int index = 0;
  for (const auto& value : values) {
    if (auto bound = statement->bind(++index, value); !bound) {
      return std::unexpected(std::move(bound.error()));
    }
  }
  if (auto bound = statement->bind(++index, search.limit); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  return visit_rows(*statement, visit);
}

}  // namespace vk
