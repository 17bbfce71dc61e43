/*
 * Keeps notes on files, each for one rule, folder, target and local path and for one size and
 * modification time, marked as `found` or `sending`. Batches of changes go through one helper that
 * runs a prepared statement per item inside a single transaction. Reads go through another, which
 * adds a condition to a common SELECT and maps the rows. A note is stored open, with no end time;
 * ending it fills that in, and storing it again opens it once more.
 */
#include "storage/sent_notes.h"

#include <utility>

namespace vk {
namespace {

// Serves both the SELECT and the INSERT. read_notes relies on these positions, 0 to 12, and
// store_sent_notes on the same order for its values. The table's `id` is used for sorting but is
// not read.
constexpr std::string_view kColumns =
    "rule_id, folder_id, target_pool, remote, local_path, cloud_path, listing_root, size_bytes, "
    "modified_ns, noted_at, kind, task_id, ended_at";

// These texts are also written out in the SQL below and compared in read_notes, so a change has to
// reach all of them.
std::string_view kind_text(NoteKind kind) { return kind == NoteKind::Found ? "found" : "sending"; }

// One unreadable column fails the whole read, unlike the rule loads, which pass over a bad row.
Result<std::vector<SentNote>> read_notes(Statement& statement) {
  std::vector<SentNote> notes;
  for (;;) {
    auto step = statement.step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return notes;
    SentNote note;
    auto folder = statement.column_int64(1);
    auto size = statement.column_integer<std::uint64_t>(7);
    auto modified = statement.column_int64(8);
    if (!folder) return fail(std::move(folder.error()));
    if (!size) return fail(std::move(size.error()));
    if (!modified) return fail(std::move(modified.error()));
    // NULL is a normal value here: it marks a note that has not ended.
    auto ended = statement.column_optional_text(12);
    if (!ended) return fail(std::move(ended.error()));
    note.ended_at = std::move(*ended);
    std::string kind;
    // The two arrays run in parallel: `texts[3]` is `local_path` and `columns[3]` is 4, its place
    // in kColumns. The missing positions 1, 7, 8 and 12 are read above, being numbers or nullable.
    std::string* texts[] = {&note.rule_id,    &note.target_pool,  &note.remote,
                            &note.local_path, &note.cloud_path,   &note.listing_root,
                            &note.noted_at,   &kind,              &note.task_id};
    const int columns[] = {0, 2, 3, 4, 5, 6, 9, 10, 11};
    for (std::size_t i = 0; i < std::size(columns); ++i) {
      auto text = statement.column_text(columns[i]);
      if (!text) return fail(std::move(text.error()));
      *texts[i] = std::move(*text);
    }
    note.folder_id = *folder;
    note.size = *size;
    note.modified_ns = *modified;
    // Any text other than "found" is read as Sending.
    note.kind = kind == "found" ? NoteKind::Found : NoteKind::Sending;
    notes.push_back(std::move(note));
  }
}

// `where` becomes part of the SQL, so it must be fixed text with placeholders; data goes in
// `values`, bound from ?1 on. It may end in an ORDER BY.
template <typename... Ts>
Result<std::vector<SentNote>> query_notes(Database& db, std::string_view where,
                                          const Ts&... values) {
  auto statement =
      Statement::prepare(db, fmt::format("SELECT {} FROM sent_notes WHERE {}", kColumns, where));
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(values...); !bound) return fail(std::move(bound.error()));
  return read_notes(*statement);
}

// Runs `statement` once per item, with the values `bind` gives, in one
// transaction; the rows it changed.
template <typename Item, typename Bind>
Result<std::int64_t> run_for_each(Database& db, std::string_view sql,
                                  const std::vector<Item>& items, const Bind& bind) {
  // Nothing to do, so no write lock is taken.
  if (items.empty()) return std::int64_t{0};
  // One transaction saves a commit per item and keeps the batch whole: an error returns before
  // commit().
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(std::move(statement.error()));
  std::int64_t changed = 0;
  for (const Item& item : items) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset.
    statement->reset();
    if (auto bound = bind(*statement, item); !bound) return fail(std::move(bound.error()));
    if (auto ran = statement->run(); !ran) return fail(std::move(ran.error()));
    // Has to be read before another statement changes rows, as SQLite keeps the count of the
    // latest change only.
    changed += db.changes();
  }
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  return changed;
}

}  // namespace

// On a conflict `noted_at` is not updated, so a note stored again keeps its first time but takes
// the new task and paths. The WHERE has a second use: SQLite needs one in an INSERT from a SELECT
// to read ON CONFLICT as an upsert and not as a join.
Result<void> store_sent_notes(Database& db, const std::vector<SentNote>& notes) {
  // A rule deleted meanwhile leaves nothing behind, as with the entries.
  const std::string sql = fmt::format(
      "INSERT INTO sent_notes ({}) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
      "NULL WHERE EXISTS (SELECT 1 FROM sync_rules WHERE id = ?1) ON CONFLICT (rule_id, "
      "folder_id, target_pool, remote, local_path, kind, size_bytes, modified_ns) DO UPDATE SET "
      "cloud_path = excluded.cloud_path, listing_root = excluded.listing_root, task_id = "
      "excluded.task_id, ended_at = NULL",
      kColumns);
  // Twelve values for thirteen columns: the last, `ended_at`, is the literal NULL in the SQL.
  auto ran = run_for_each(db, sql, notes, [](Statement& statement, const SentNote& note) {
    return statement.bind_all(note.rule_id, note.folder_id, note.target_pool, note.remote,
                              note.local_path, note.cloud_path, note.listing_root, note.size,
                              note.modified_ns, note.noted_at, kind_text(note.kind), note.task_id);
  });
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

// Kind, size and modification time are not compared, so the notes for all versions of the file at
// that place go.
Result<std::int64_t> forget_notes_of(Database& db, const std::vector<SentFile>& files) {
  return run_for_each(db,
                      "DELETE FROM sent_notes WHERE rule_id = ?1 AND folder_id = ?2 AND "
                      "target_pool = ?3 AND remote = ?4 AND local_path = ?5",
                      files, [](Statement& statement, const SentFile& file) {
                        return statement.bind_all(file.rule_id, file.folder_id, file.target_pool,
                                                  file.remote, file.local_path);
                      });
}

// Matches the same eight columns as the conflict key in store_sent_notes, so each item removes one
// row at most and notes on other versions stay. The task is not compared.
Result<std::int64_t> forget_sent_notes(Database& db, const std::vector<SentNote>& notes) {
  return run_for_each(db,
                      "DELETE FROM sent_notes WHERE rule_id = ?1 AND folder_id = ?2 AND "
                      "target_pool = ?3 AND remote = ?4 AND local_path = ?5 AND kind = ?6 AND "
                      "size_bytes = ?7 AND modified_ns = ?8",
                      notes, [](Statement& statement, const SentNote& note) {
                        return statement.bind_all(note.rule_id, note.folder_id, note.target_pool,
                                                  note.remote, note.local_path,
                                                  kind_text(note.kind), note.size,
                                                  note.modified_ns);
                      });
}

// The task has to match as well. If task A stores a note and task B stores it again, the row
// belongs to B and is open; ending A's copy then changes 0 rows and leaves B's note running.
Result<std::int64_t> end_sent_notes(Database& db, const std::vector<SentNote>& notes,
                                    std::string_view ended_at) {
  return run_for_each(db,
                      "UPDATE sent_notes SET ended_at = ?10 WHERE rule_id = ?1 AND folder_id = ?2 "
                      "AND target_pool = ?3 AND remote = ?4 AND local_path = ?5 AND kind = ?6 AND "
                      "size_bytes = ?7 AND modified_ns = ?8 AND task_id = ?9",
                      notes, [&](Statement& statement, const SentNote& note) {
                        return statement.bind_all(note.rule_id, note.folder_id, note.target_pool,
                                                  note.remote, note.local_path,
                                                  kind_text(note.kind), note.size, note.modified_ns,
                                                  note.task_id, ended_at);
                      });
}

// Covers the open `sending` notes of every rule and task, so a call during a transfer would end
// its note too. `found` notes keep their NULL.
Result<std::int64_t> end_notes_left_running(Database& db, std::string_view started_at) {
  return run_bound(db,
                   "UPDATE sent_notes SET ended_at = ?1 WHERE ended_at IS NULL AND kind = 'sending'",
                   started_at);
}

// Storing a note again updates its row in place, so it keeps its old position in this order.
Result<std::vector<SentNote>> sent_notes_at(Database& db, std::string_view rule_id,
                                            std::int64_t folder_id, std::string_view local_path) {
  return query_notes(db, "rule_id = ?1 AND folder_id = ?2 AND local_path = ?3 ORDER BY id",
                     rule_id, folder_id, local_path);
}

Result<std::vector<SentNote>> sent_notes_below(Database& db, std::string_view rule_id,
                                               std::int64_t folder_id,
                                               std::string_view folder_path) {
  // A half-open range on the path takes the folder name literally, whereas LIKE would treat "%"
  // and "_" in it as wildcards.
  const PathsBelow below = paths_below(folder_path);
  return query_notes(db,
                     "rule_id = ?1 AND folder_id = ?2 AND local_path >= ?3 AND local_path < ?4 "
                     "ORDER BY local_path, id",
                     rule_id, folder_id, below.from, below.to);
}

Result<std::vector<SentNote>> sent_notes_of_target(Database& db, std::string_view rule_id,
                                                   std::int64_t folder_id,
                                                   std::string_view target_pool,
                                                   std::string_view remote, NoteKind kind) {
  // An empty `remote` means every remote of that pool, not notes whose remote is empty. The kind
  // is ?4 here and ?5 in the other query.
  if (remote.empty())
    return query_notes(db,
                       "rule_id = ?1 AND folder_id = ?2 AND target_pool = ?3 AND kind = ?4 "
                       "ORDER BY id",
                       rule_id, folder_id, target_pool, kind_text(kind));
  return query_notes(db,
                     "rule_id = ?1 AND folder_id = ?2 AND target_pool = ?3 AND remote = ?4 AND "
                     "kind = ?5 ORDER BY id",
                     rule_id, folder_id, target_pool, remote, kind_text(kind));
}

// Ended notes are included, as `ended_at` is not tested; a caller that wants open ones must look
// at it.
Result<std::vector<SentNote>> sending_notes_of_folder(Database& db, std::string_view rule_id,
                                                      std::int64_t folder_id) {
  return query_notes(db, "rule_id = ?1 AND folder_id = ?2 AND kind = 'sending' ORDER BY local_path",
                     rule_id, folder_id);
}

}  // namespace vk
