/*
 * Keeps the record of what each sync rule sent, as SQL over an SQLite connection the caller passes
 * in; the connection is the only state the functions share. Uploads hang on folder rows, so a
 * caller first gets a folder id by rule and identity and then writes, reads or removes entries
 * under it. Reads of entries go through one query helper and one row reader, which depend on a
 * single column list. A folder can be set apart, which frees its identity for another folder, and
 * later taken back. Changes that need several statements run in one immediate transaction, and the
 * helpers they call leave the commit to them.
 */
#include "storage/sent_record.h"

#include <utility>

namespace vk {
namespace {

// The order is a contract: read_entries fetches these columns by index 0 to 8, and write_entries
// binds its values ?1 to ?9 in the same order. Moving or adding a column means changing both.
constexpr std::string_view kColumns =
    "rule_id, folder_id, target_pool, remote, local_path, cloud_path, size_bytes, modified_ns, "
    "sent_at";

// `where` is pasted in as the end of the statement, so it may carry an ORDER BY after its
// condition. Values belong in ?1, ?2 and so on, never in this text.
std::string select_entries(std::string_view where) {
  return fmt::format("SELECT {} FROM sent_files WHERE {}", kColumns, where);
}

// Steps the bound statement until it is done. One unreadable column fails the whole read, so a
// caller never gets a list with entries silently left out.
Result<std::vector<SentFile>> read_entries(Statement& statement) {
  std::vector<SentFile> entries;
  for (;;) {
    auto step = statement.step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return entries;
    SentFile entry;
    auto folder = statement.column_int64(1);
    auto size = statement.column_integer<std::uint64_t>(6);
    // The modification time may be NULL in the table, which reads as none and is not an error; the
    // check below catches only a failed read.
    auto modified = statement.column_optional_int64(7);
    if (!folder) return fail(std::move(folder.error()));
    if (!size) return fail(std::move(size.error()));
    if (!modified) return fail(std::move(modified.error()));
    std::string* texts[] = {&entry.rule_id,    &entry.target_pool, &entry.remote,
                            &entry.local_path, &entry.cloud_path,  &entry.sent_at};
    // Pairs with `texts` by position and skips columns 1, 6 and 7, which are read as numbers
    // above. For example, i = 3 reads column 4 into `local_path`, and i = 5 reads column 8 into
    // `sent_at`.
    const int columns[] = {0, 2, 3, 4, 5, 8};
    for (std::size_t i = 0; i < std::size(columns); ++i) {
      auto text = statement.column_text(columns[i]);
      if (!text) return fail(std::move(text.error()));
      *texts[i] = std::move(*text);
    }
    entry.folder_id = *folder;
    entry.size = *size;
    entry.modified_ns = *modified;
    entries.push_back(std::move(entry));
  }
}

template <typename... Ts>
Result<std::vector<SentFile>> query_entries(Database& db, std::string_view where,
                                            const Ts&... values) {
  // The values are bound in the order given, so the first one after `where` is ?1. No match gives
  // an empty list, not an error.
  auto statement = Statement::prepare(db, select_entries(where));
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(values...); !bound) return fail(std::move(bound.error()));
  return read_entries(*statement);
}

// The key of an entry, as ?1 … ?5.
constexpr std::string_view kKey =
    "rule_id = ?1 AND folder_id = ?2 AND target_pool = ?3 AND remote = ?4 AND local_path = ?5";

}  // namespace

Result<void> note_folder_source(Database& db, std::int64_t folder_id,
                                std::string_view source_path) {
  // An empty path means the caller does not know it, so a path noted earlier stays.
  if (source_path.empty()) return {};
  // IS NOT compares NULL as a value, so a row with no path yet is filled in; with <> the
  // comparison would yield NULL and the row would be passed over. A row that already holds this
  // path is not written again.
  auto noted = run_bound(db,
                         "UPDATE sent_folders SET source_path = ?2 WHERE id = ?1 AND "
                         "source_path IS NOT ?2",
                         folder_id, source_path);
  if (!noted) return fail(std::move(noted.error()));
  return {};
}

Result<std::int64_t> sent_folder_id(Database& db, std::string_view rule_id,
                                    std::string_view identity, std::string_view source_path) {
  // Looks up and then inserts as two statements with no transaction of its own; set_folder_apart
  // calls it inside one.
  auto known = known_sent_folder(db, rule_id, identity);
  if (!known) return fail(std::move(known.error()));
  if (*known) {
    if (auto noted = note_folder_source(db, **known, source_path); !noted)
      return fail(std::move(noted.error()));
    return **known;
  }
  // NULLIF stores an unknown path as NULL, which query_folders turns back into an empty string.
  auto ran = run_bound(
      db, "INSERT INTO sent_folders (rule_id, identity, source_path) VALUES (?1, ?2, NULLIF(?3, ''))",
      rule_id, identity, source_path);
  if (!ran) return fail(std::move(ran.error()));
  // This is the id of the last row inserted on this connection, so no other insert may come
  // between the one above and this call.
  return db.last_insert_rowid();
}

Result<std::optional<std::int64_t>> known_sent_folder(Database& db, std::string_view rule_id,
                                                      std::string_view identity) {
  // Matches the current identity only. A folder set apart holds a changed identity, so asking for
  // its old one finds the folder that has taken its place, or none.
  auto statement =
      Statement::prepare(db, "SELECT id FROM sent_folders WHERE rule_id = ?1 AND identity = ?2");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(rule_id, identity); !bound)
    return fail(std::move(bound.error()));
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  if (*step == Step::Done) return std::optional<std::int64_t>{};
  auto id = statement->column_int64(0);
  if (!id) return fail(std::move(id.error()));
  return std::optional<std::int64_t>(*id);
}

namespace {

// Folders with entries (or notes of runs sending from them), as `where` (on
// `folder`, with ?1 the rule) picks them.
template <typename... Ts>
Result<std::vector<SentFolder>> query_folders(Database& db, std::string_view where,
                                              const Ts&... values) {
  // `where` is joined to the rest by AND, so a condition with OR at its top level would need its
  // own parentheses. A folder without entries still counts while a `sending` note names it; notes
  // of the other kind do not keep it in the list.
  auto statement = Statement::prepare(
      db, fmt::format("SELECT id, rule_id, identity, IFNULL(source_path, ''), apart_of FROM "
                      "sent_folders AS folder WHERE {} AND (EXISTS (SELECT 1 FROM sent_files WHERE "
                      "sent_files.folder_id = folder.id) OR EXISTS (SELECT 1 FROM sent_notes WHERE "
                      "sent_notes.folder_id = folder.id AND kind = 'sending')) ORDER BY id",
                      where));
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind_all(values...); !bound) return fail(std::move(bound.error()));
  std::vector<SentFolder> folders;
  for (;;) {
    auto step = statement->step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return folders;
    SentFolder folder;
    auto id = statement->column_int64(0);
    if (!id) return fail(std::move(id.error()));
    folder.id = *id;
    std::string* texts[] = {&folder.rule_id, &folder.identity, &folder.source_path};
    // Column 0 is the id, so text column n goes to texts[n - 1]: column 3, the source path, lands
    // in texts[2].
    for (int column = 1; column <= 3; ++column) {
      auto text = statement->column_text(column);
      if (!text) return fail(std::move(text.error()));
      *texts[column - 1] = std::move(*text);
    }
    // NULL here means the folder is not set apart, and it stays none in `apart_of`, not an empty
    // string.
    auto apart = statement->column_optional_text(4);
    if (!apart) return fail(std::move(apart.error()));
    folder.apart_of = std::move(*apart);
    folders.push_back(std::move(folder));
  }
}

}  // namespace

Result<std::vector<SentFolder>> sent_folders_with_files(Database& db, std::string_view rule_id) {
  return query_folders(db, "rule_id = ?1", rule_id);
}

Result<std::vector<SentFolder>> folders_set_apart_from(Database& db, std::string_view rule_id,
                                                       std::string_view identity) {
  // `apart_of` holds the plain identity the folder had, so the caller passes that and not the
  // changed one.
  return query_folders(db, "rule_id = ?1 AND apart_of = ?2", rule_id, identity);
}

namespace {

// The folder's new identity is made unique by its id; it reads as no
// identity at all. Inside the caller's transaction.
Result<void> mark_folder_apart(Database& db, std::int64_t folder_id) {
  // Both assignments read the row as it was before the update, so `apart_of` gets the old
  // identity. Folder 7 with identity X becomes identity 'apart 7 X' with apart_of X. The last
  // condition keeps a folder already apart from being marked twice, which would lose its first
  // identity.
  auto ran = run_bound(db,
                       "UPDATE sent_folders SET apart_of = identity, identity = 'apart ' || id || "
                       "' ' || identity WHERE id = ?1 AND apart_of IS NULL",
                       folder_id);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

// Each of `theirs` that is `from`'s becomes `to`'s, in place of that
// folder's entries of its path and target (a pool's on any member). Inside
// the caller's transaction.
Result<void> move_entries(Database& db, std::int64_t from, std::int64_t to,
                          const std::vector<SentFile>& theirs) {
  for (const SentFile& entry : theirs) {
    // Entries of other folders are passed over. When both folders are the same, the delete below
    // would remove the very entry that is to be moved.
    if (entry.folder_id != from || from == to) continue;
    // Clears the way first, since the update below would otherwise collide with an entry of the
    // same key. In a pool the file may sit on another member: moving an entry on r3 also removes
    // the destination's entries of that path on r1 and r2. For a plain remote only the entry on
    // the same remote goes.
    auto replaced = run_bound(db,
                              "DELETE FROM sent_files WHERE rule_id = ?1 AND folder_id = ?2 AND "
                              "target_pool = ?3 AND local_path = ?5 AND (target_pool <> '' OR "
                              "remote = ?4)",
                              entry.rule_id, to, entry.target_pool, entry.remote, entry.local_path);
    if (!replaced) return fail(std::move(replaced.error()));
    // Only the folder id changes; the cloud path, size and times stay as the upload recorded them.
    // The new folder is ?6 because the key takes ?1 to ?5.
    auto moved =
        run_bound(db, fmt::format("UPDATE sent_files SET folder_id = ?6 WHERE {}", kKey),
                  entry.rule_id, from, entry.target_pool, entry.remote, entry.local_path, to);
    if (!moved) return fail(std::move(moved.error()));
  }
  return {};
}

// The rule and identity of a folder not set apart; none otherwise.
Result<std::optional<std::pair<std::string, std::string>>> folder_not_apart(
    Database& db, std::int64_t folder_id) {
  auto statement = Statement::prepare(
      db, "SELECT rule_id, identity FROM sent_folders WHERE id = ?1 AND apart_of IS NULL");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, folder_id); !bound) return fail(std::move(bound.error()));
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  using Found = std::optional<std::pair<std::string, std::string>>;
  // Covers both an id that has no row and a folder already set apart; the caller treats them
  // alike.
  if (*step == Step::Done) return Found{};
  auto rule = statement->column_text(0);
  auto identity = statement->column_text(1);
  if (!rule) return fail(std::move(rule.error()));
  if (!identity) return fail(std::move(identity.error()));
  return Found(std::pair{std::move(*rule), std::move(*identity)});
}

}  // namespace

Result<void> set_folder_apart(Database& db, std::int64_t folder_id,
                              const std::vector<SentFile>& theirs, std::string_view source_path) {
  // An immediate transaction takes the write lock at once, so no other connection can change the
  // folder between the check below and the updates.
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // Read before the folder is marked, because marking overwrites the identity that is needed
  // further down to find or make its successor.
  auto folder = folder_not_apart(db, folder_id);
  if (!folder) return fail(std::move(folder.error()));
  // Nothing has been written yet, so there is nothing to commit, and a second call for the same
  // folder changes nothing.
  if (!*folder) return {};
  if (auto marked = mark_folder_apart(db, folder_id); !marked) return marked;
  // With nothing to move, no row is made for the old identity; the next sent_folder_id call for it
  // makes one.
  if (!theirs.empty()) {
    const auto& [rule_id, identity] = **folder;
    // Works only after the marking above: the old identity is free now, so this gives another
    // folder. Before it, the lookup would return `folder_id` itself and move_entries would skip
    // every entry.
    auto now = sent_folder_id(db, rule_id, identity, source_path);
    if (!now) return fail(std::move(now.error()));
    if (auto moved = move_entries(db, folder_id, *now, theirs); !moved) return moved;
  }
  return transaction->commit();
}

Result<void> take_folder_back(Database& db, const SentFolder& apart,
                              const std::vector<SentFile>& theirs) {
  // A folder that is not set apart has no identity to go back to, so the call ends as a success
  // without a transaction.
  if (!apart.apart_of) return {};
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // The identity may have no holder, for example when the folder was set apart with no entries to
  // move and nothing was sent since.
  auto holder = known_sent_folder(db, apart.rule_id, *apart.apart_of);
  if (!holder) return fail(std::move(holder.error()));
  if (*holder) {
    // The holder must give up the identity before the update below hands it over, or two folders
    // of the rule would have it at once. With folder 3 apart from X and folder 9 holding X, 9
    // becomes 'apart 9 X' first, and then 3 becomes X.
    if (auto marked = mark_folder_apart(db, **holder); !marked) return marked;
  }
  // The right-hand sides use the old row, so the identity is restored from `apart_of` before that
  // is cleared.
  auto ran = run_bound(db,
                       "UPDATE sent_folders SET identity = apart_of, apart_of = NULL WHERE id = ?1 "
                       "AND apart_of IS NOT NULL",
                       apart.id);
  if (!ran) return fail(std::move(ran.error()));
  // Entries can move only from a former holder. Its id still names it after the marking, which
  // changed just its identity.
  if (*holder) {
    if (auto moved = move_entries(db, **holder, apart.id, theirs); !moved) return moved;
  }
  return transaction->commit();
}

Result<bool> rename_sent_folder(Database& db, std::int64_t folder_id, std::string_view identity) {
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // Folders set apart from the old identity follow first, while the row
  // still names it; nothing is committed unless the row is renamed.
  auto followed = run_bound(db,
                            "UPDATE sent_folders SET apart_of = ?2 WHERE apart_of = (SELECT "
                            "identity FROM sent_folders WHERE id = ?1) AND rule_id = (SELECT "
                            "rule_id FROM sent_folders WHERE id = ?1)",
                            folder_id, identity);
  if (!followed) return fail(std::move(followed.error()));
  // The test is limited to the same rule, so folders of different rules may share an identity. It
  // looks at every row of the rule, this folder's own included.
  auto ran = run_bound(db,
                       "UPDATE sent_folders SET identity = ?2 WHERE id = ?1 AND NOT EXISTS (SELECT "
                       "1 FROM sent_folders AS other WHERE other.rule_id = sent_folders.rule_id "
                       "AND other.identity = ?2)",
                       folder_id, identity);
  if (!ran) return fail(std::move(ran.error()));
  // No row changed, so the function leaves before the commit and the update of the folders set
  // apart is not kept either.
  if (*ran == 0) return false;
  if (auto committed = transaction->commit(); !committed) return fail(std::move(committed.error()));
  return true;
}

namespace {

// The entries' upserts, inside the caller's transaction.
Result<void> write_entries(Database& db, const std::vector<SentFile>& files) {
  // A rule deleted while its upload ran leaves nothing behind: the insert
  // asks for the rule, as the foreign key would on a connection that keeps it.
  auto statement = Statement::prepare(
      db, fmt::format("INSERT INTO sent_files ({}) SELECT ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9 "
                      "WHERE EXISTS (SELECT 1 FROM sync_rules WHERE id = ?1) "
                      "ON CONFLICT (rule_id, folder_id, target_pool, remote, local_path) DO "
                      "UPDATE SET cloud_path = excluded.cloud_path, size_bytes = "
                      "excluded.size_bytes, modified_ns = excluded.modified_ns, sent_at = "
                      "excluded.sent_at",
                      kColumns));
  if (!statement) return fail(std::move(statement.error()));
  // One prepared statement serves all files. SQLite takes no new values on a statement that has
  // been stepped until it is reset, hence the reset before each bind. An entry whose rule is gone
  // inserts no row and raises no error, and the loop goes on with the next.
  for (const SentFile& file : files) {
    statement->reset();
    if (auto bound = statement->bind_all(file.rule_id, file.folder_id, file.target_pool,
                                         file.remote, file.local_path, file.cloud_path, file.size,
                                         file.modified_ns, file.sent_at);
        !bound)
      return fail(std::move(bound.error()));
    if (auto ran = statement->run(); !ran) return fail(std::move(ran.error()));
  }
  return {};
}

}  // namespace

Result<void> record_sent_files(Database& db, const std::vector<SentFile>& files) {
  // Returns before the transaction so that an empty list does not take the write lock.
  if (files.empty()) return {};
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // The first failure returns before the commit, so the files are recorded together or not at all.
  if (auto written = write_entries(db, files); !written) return written;
  return transaction->commit();
}

Result<std::vector<SentFile>> sent_files_at(Database& db, std::string_view rule_id,
                                            std::int64_t folder_id, std::string_view local_path) {
  return query_entries(db, "rule_id = ?1 AND folder_id = ?2 AND local_path = ?3", rule_id,
                       folder_id, local_path);
}

Result<std::vector<SentFile>> sent_files_below(Database& db, std::string_view rule_id,
                                               std::int64_t folder_id,
                                               std::string_view folder_path) {
  // The files are picked by a range, `from` included and `to` excluded, and not by a LIKE pattern,
  // so % or _ in a folder name has no special meaning.
  const PathsBelow below = paths_below(folder_path);
  return query_entries(db,
                       "rule_id = ?1 AND folder_id = ?2 AND local_path >= ?3 AND local_path < ?4 "
                       "ORDER BY local_path",
                       rule_id, folder_id, below.from, below.to);
}

Result<std::vector<SentFile>> sent_files_of_target(Database& db, std::string_view rule_id,
                                                   std::int64_t folder_id,
                                                   std::string_view target_pool,
                                                   std::string_view remote) {
  // An empty remote drops that condition. If `target_pool` is empty as well, the result is the
  // folder's entries for all plain remotes, not for one target.
  if (remote.empty())
    return query_entries(db, "rule_id = ?1 AND folder_id = ?2 AND target_pool = ?3", rule_id,
                         folder_id, target_pool);
  return query_entries(db, "rule_id = ?1 AND folder_id = ?2 AND target_pool = ?3 AND remote = ?4",
                       rule_id, folder_id, target_pool, remote);
}

Result<std::vector<SentFile>> sent_files_to(Database& db, std::string_view rule_id,
                                            std::string_view remote, std::string_view cloud_path) {
  // `sent_at` is compared as text, which follows time only while all rows use the same UTC format.
  // Entries with equal times are ordered by rowid, the higher first.
  return query_entries(db,
                       "rule_id = ?1 AND remote = ?2 AND cloud_path = ?3 ORDER BY sent_at DESC, "
                       "rowid DESC",
                       rule_id, remote, cloud_path);
}

Result<std::vector<SentFile>> sent_files_of_path(Database& db, std::string_view rule_id,
                                                 std::string_view local_path) {
  return query_entries(db, "rule_id = ?1 AND local_path = ?2", rule_id, local_path);
}

Result<std::vector<SentFile>> sent_files_of_rule(Database& db, std::string_view rule_id) {
  return query_entries(db, "rule_id = ?1 ORDER BY local_path", rule_id);
}

Result<std::int64_t> forget_sent_file(Database& db, const SentFile& key) {
  // A key with no entry gives 0 rows, not an error.
  return run_bound(db, fmt::format("DELETE FROM sent_files WHERE {}", kKey), key.rule_id,
                   key.folder_id, key.target_pool, key.remote, key.local_path);
}

Result<void> take_over_sent_file(Database& db, const SentFile& entry,
                                 const std::optional<SentFile>& replaced) {
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // Compares just the five key fields. An entry that differs only in cloud path, size or times has
  // the same key.
  const auto same_key = [&](const SentFile& other) {
    return other.rule_id == entry.rule_id && other.folder_id == entry.folder_id &&
           other.target_pool == entry.target_pool && other.remote == entry.remote &&
           other.local_path == entry.local_path;
  };
  // With equal keys the upsert below overwrites the row in place, so there is no old entry to
  // remove.
  if (replaced && !same_key(*replaced)) {
    if (auto forgotten = forget_sent_file(db, *replaced); !forgotten)
      return fail(std::move(forgotten.error()));
  }
  if (auto written = write_entries(db, {entry}); !written) return written;
  return transaction->commit();
}

Result<std::int64_t> move_sent_file(Database& db, const SentFile& key,
                                    std::string_view cloud_path) {
  // Leaves size, modification time and `sent_at` alone, since the copy moved but was not uploaded
  // again. The new path is ?6, after the five key values.
  return run_bound(db, fmt::format("UPDATE sent_files SET cloud_path = ?6 WHERE {}", kKey),
                   key.rule_id, key.folder_id, key.target_pool, key.remote, key.local_path,
                   cloud_path);
}

Result<std::int64_t> forget_rule_record(Database& db, std::string_view rule_id) {
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(std::move(transaction.error()));
  // Notes and entries refer to folders, so they are deleted before the folder rows. The explicit
  // deletes give the same result whether or not the connection enforces foreign keys.
  auto notes = run_bound(db, "DELETE FROM sent_notes WHERE rule_id = ?1", rule_id);
  if (!notes) return fail(std::move(notes.error()));
  auto files = run_bound(db, "DELETE FROM sent_files WHERE rule_id = ?1", rule_id);
  if (!files) return fail(std::move(files.error()));
  auto folders = run_bound(db, "DELETE FROM sent_folders WHERE rule_id = ?1", rule_id);
  if (!folders) return fail(std::move(folders.error()));
  auto checks = run_bound(db, "DELETE FROM sent_folder_checks WHERE rule_id = ?1", rule_id);
  if (!checks) return fail(std::move(checks.error()));
  if (auto committed = transaction->commit(); !committed) return fail(committed.error());
  // Counts the entries only; the notes, folders and check removed with them are not in the number.
  return *files;
}

Result<void> store_folder_check(Database& db, std::string_view rule_id, const FolderCheck& check) {
  // A rule has one check at most, and a new one overwrites all its fields. If the rule no longer
  // exists the SELECT yields no row, so nothing is stored and the call still succeeds.
  auto ran = run_bound(
      db,
      "INSERT INTO sent_folder_checks (rule_id, identity, shown, previous_shown, replaced, "
      "unmirrored, checked_at) SELECT ?1, ?2, ?3, ?4, ?5, ?6, datetime('now') WHERE EXISTS "
      "(SELECT 1 FROM sync_rules WHERE id = ?1) ON CONFLICT (rule_id) DO UPDATE SET identity = "
      "excluded.identity, shown = excluded.shown, previous_shown = excluded.previous_shown, "
      "replaced = excluded.replaced, unmirrored = excluded.unmirrored, checked_at = "
      "excluded.checked_at",
      rule_id, check.identity, check.shown, check.previous_shown, check.replaced,
      check.unmirrored);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

Result<std::optional<FolderCheck>> load_folder_check(Database& db, std::string_view rule_id) {
  // `checked_at` is stored but not read here, so FolderCheck carries no time. The column order
  // must match the indices 0 to 4 used below.
  auto statement = Statement::prepare(
      db,
      "SELECT identity, shown, previous_shown, replaced, unmirrored FROM sent_folder_checks "
      "WHERE rule_id = ?1");
  if (!statement) return fail(std::move(statement.error()));
  if (auto bound = statement->bind(1, rule_id); !bound) return fail(std::move(bound.error()));
  auto step = statement->step();
  if (!step) return fail(std::move(step.error()));
  if (*step == Step::Done) return std::optional<FolderCheck>{};
  FolderCheck check;
  std::string* texts[] = {&check.identity, &check.shown, &check.previous_shown};
  for (int column = 0; column < 3; ++column) {
    auto text = statement->column_text(column);
    if (!text) return fail(std::move(text.error()));
    *texts[column] = std::move(*text);
  }
  auto replaced = statement->column_int64(3);
  if (!replaced) return fail(std::move(replaced.error()));
  // Stored as an integer; any value other than 0 reads as true.
  check.replaced = *replaced != 0;
  auto unmirrored = statement->column_int64(4);
  if (!unmirrored) return fail(std::move(unmirrored.error()));
  check.unmirrored = *unmirrored;
  return std::optional<FolderCheck>(std::move(check));
}

Result<void> forget_folder_check(Database& db, std::string_view rule_id) {
  auto ran = run_bound(db, "DELETE FROM sent_folder_checks WHERE rule_id = ?1", rule_id);
  if (!ran) return fail(std::move(ran.error()));
  return {};
}

Result<std::vector<EarlierUpload>> earlier_completed_uploads(Database& db) {
  // A folder copy's own row names its folder, and rows of its files may
  // share its task id: only a row that stands alone for its task is a
  // single file's upload.
  auto statement = Statement::prepare(
      db,
      "SELECT task.rule_id, task.local_path, task.target_remote, task.target_path, "
      "history.size_bytes, history.timestamp FROM task_queue AS task JOIN transfer_history AS "
      "history ON history.task_id = task.id AND history.status = 'completed' AND "
      "history.local_path = task.local_path WHERE task.status = 'completed' AND NOT EXISTS "
      "(SELECT 1 FROM transfer_history AS other WHERE other.task_id = task.id AND other.id <> "
      "history.id) ORDER BY history.timestamp, history.id");
  if (!statement) return fail(std::move(statement.error()));
  std::vector<EarlierUpload> uploads;
  for (;;) {
    auto step = statement->step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return uploads;
    EarlierUpload upload;
    std::string* texts[] = {&upload.rule_id, &upload.local_path, &upload.remote,
                            &upload.cloud_path};
    // Turns false at the first text that cannot be read, which ends the loop and drops the row
    // below.
    bool readable = true;
    for (int column = 0; column < 4 && readable; ++column) {
      auto text = statement->column_text(column);
      readable = text.has_value();
      if (readable) *texts[column] = std::move(*text);
    }
    auto size = statement->column_integer<std::uint64_t>(4);
    auto when = statement->column_text(5);
    // Unlike read_entries, one unreadable row is skipped and the rest are kept. A failed step
    // still ends the whole read with its error.
    if (!readable || !size || !when) continue;
    upload.size = *size;
    upload.completed_at = std::move(*when);
    uploads.push_back(std::move(upload));
  }
}

}  // namespace vk
