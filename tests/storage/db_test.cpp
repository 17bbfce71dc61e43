/*
 * Checks what opening a database does: the schema it creates, the columns it adds to an older
 * file, the settings of the connection, and its behaviour next to another connection's lock.
 * open_database, which prepares the file, is set against open_plain_connection, which does not.
 * Schema facts are kept as strings with '|' between the parts, the form test::query_rows returns,
 * so most checks compare lists of strings. A schema change therefore needs matching edits in
 * expected_layout, kIndexes and the table count of the older-database test.
 */
#include "storage/db.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "storage/tasks.h"
#include "storage/temp_dir.h"

namespace vk {
namespace {

using Rows = std::vector<std::string>;

struct TableLayout {
  std::string table;
  Rows columns;       // name|type|notnull|default|pk, in column order
  Rows foreign_keys;  // from|table|to|on_delete
};

// The layout every prepared database must have, migrated columns included.
const std::vector<TableLayout>& expected_layout() {
  // The order is part of the check: tables stand in creation order, and one test picks file_index
  // by its position, 8. Within a table, migrated columns such as conflict_strategy, mount_key and
  // ended_at come last, because ALTER TABLE adds columns at the end and a new file must match a
  // migrated one.
  static const std::vector<TableLayout> layout = {
      {"sync_rules",
       {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "source_path|TEXT|1|NULL|0",
        "targets|TEXT|1|NULL|0", "sync_mode|TEXT|1|'realtime'|0",
        "interval_minutes|INTEGER|0|NULL|0", "cron_expression|TEXT|0|NULL|0",
        "strategy|TEXT|1|'copy'|0", "filter_preset|TEXT|1|'none'|0",
        "custom_excludes|TEXT|0|'[]'|0", "encryption_enabled|INTEGER|1|0|0",
        "enabled|INTEGER|1|1|0", "created_at|TEXT|1|datetime('now')|0",
        "updated_at|TEXT|1|datetime('now')|0", "conflict_strategy|TEXT|0|'keep_local'|0"},
       {}},
      {"task_queue",
       {"id|TEXT|0|NULL|1", "rule_id|TEXT|1|NULL|0", "local_path|TEXT|1|NULL|0",
        "target_remote|TEXT|1|NULL|0", "target_path|TEXT|1|NULL|0", "operation|TEXT|1|'copy'|0",
        "status|TEXT|1|'pending'|0", "retry_count|INTEGER|1|0|0", "max_retries|INTEGER|1|5|0",
        "last_error|TEXT|0|NULL|0", "created_at|TEXT|1|datetime('now')|0",
        "completed_at|TEXT|0|NULL|0", "mount_key|TEXT|0|NULL|0"},
       {"rule_id|sync_rules|id|CASCADE"}},
      {"transfer_history",
       {"id|INTEGER|0|NULL|1", "task_id|TEXT|1|NULL|0", "filename|TEXT|1|NULL|0",
        "local_path|TEXT|1|NULL|0", "target_name|TEXT|1|NULL|0", "status|TEXT|1|NULL|0",
        "size_bytes|INTEGER|0|0|0", "duration_ms|INTEGER|0|0|0", "error_message|TEXT|0|NULL|0",
        "timestamp|TEXT|1|datetime('now')|0"},
       {}},
      {"event_logs",
       {"id|INTEGER|0|NULL|1", "level|TEXT|1|NULL|0", "module|TEXT|1|NULL|0",
        "message|TEXT|1|NULL|0", "metadata|TEXT|0|NULL|0", "timestamp|TEXT|1|datetime('now')|0"},
       {}},
      {"app_settings",
       {"key|TEXT|0|NULL|1", "value|TEXT|1|NULL|0", "updated_at|TEXT|1|datetime('now')|0"},
       {}},
      {"assistant_threads",
       {"thread_id|TEXT|0|NULL|1", "identity_key|TEXT|1|NULL|0", "summary_text|TEXT|1|''|0",
        "last_compacted_entry_id|INTEGER|1|0|0", "archived|INTEGER|1|0|0",
        "created_at|TEXT|1|datetime('now')|0", "updated_at|TEXT|1|datetime('now')|0",
        "last_compacted_at|TEXT|0|NULL|0"},
       {}},
      {"assistant_entries",
       {"id|INTEGER|0|NULL|1", "thread_id|TEXT|1|NULL|0", "source_channel|TEXT|1|NULL|0",
        "entry_kind|TEXT|1|NULL|0", "content_normalized|TEXT|1|NULL|0",
        "structured_payload|TEXT|0|NULL|0", "created_at|TEXT|1|datetime('now')|0"},
       {"thread_id|assistant_threads|thread_id|CASCADE"}},
      {"ai_classifications",
       {"id|TEXT|0|NULL|1", "filename|TEXT|1|NULL|0", "source|TEXT|1|NULL|0",
        "suggested_path|TEXT|1|NULL|0", "confidence|REAL|1|0.0|0", "status|TEXT|1|'pending'|0",
        "original_path|TEXT|1|NULL|0", "created_at|TEXT|1|datetime('now')|0"},
       {}},
      {"file_index",
       {"id|INTEGER|0|NULL|1", "filename|TEXT|1|NULL|0", "full_path|TEXT|1|NULL|0",
        "extension|TEXT|0|NULL|0", "size_bytes|INTEGER|0|0|0", "modified_at|TEXT|0|NULL|0",
        "rule_id|TEXT|0|NULL|0", "last_synced|TEXT|0|NULL|0", "mime_type|TEXT|0|NULL|0",
        "is_image|INTEGER|0|0|0", "is_document|INTEGER|0|0|0", "exif_datetime|TEXT|0|NULL|0",
        "exif_gps_lat|REAL|0|NULL|0", "exif_gps_lon|REAL|0|NULL|0",
        "indexed_at|TEXT|0|datetime('now')|0"},
       {"rule_id|sync_rules|id|SET NULL"}},
      {"jbods",
       {"id|TEXT|0|NULL|1", "name|TEXT|1|NULL|0", "created_at|TEXT|1|datetime('now')|0"},
       {}},
      {"jbod_members",
       {"jbod_id|TEXT|1|NULL|1", "remote_name|TEXT|1|NULL|2", "fill_order|INTEGER|1|0|0"},
       {"jbod_id|jbods|id|CASCADE"}},
      {"pending_deletions",
       {"id|INTEGER|0|NULL|1", "rule_id|TEXT|1|NULL|0", "local_path|TEXT|1|NULL|0",
        "remote_spec|TEXT|1|NULL|0", "created_at|TEXT|1|datetime('now')|0", "kind|TEXT|1|'file'|0",
        "waits_for|TEXT|0|NULL|0"},
       {"rule_id|sync_rules|id|CASCADE"}},
      {"sent_folders",
       {"id|INTEGER|0|NULL|1", "rule_id|TEXT|1|NULL|0", "identity|TEXT|1|NULL|0",
        "created_at|TEXT|1|datetime('now')|0", "source_path|TEXT|0|NULL|0",
        "apart_of|TEXT|0|NULL|0"},
       {"rule_id|sync_rules|id|CASCADE"}},
      {"sent_files",
       {"rule_id|TEXT|1|NULL|1", "folder_id|INTEGER|1|NULL|2", "target_pool|TEXT|1|''|3",
        "remote|TEXT|1|NULL|4", "local_path|TEXT|1|NULL|5", "cloud_path|TEXT|1|NULL|0",
        "size_bytes|INTEGER|1|0|0", "modified_ns|INTEGER|0|NULL|0", "sent_at|TEXT|1|NULL|0"},
       {"folder_id|sent_folders|id|CASCADE", "rule_id|sync_rules|id|CASCADE"}},
      {"sent_folder_checks",
       {"rule_id|TEXT|0|NULL|1", "identity|TEXT|1|NULL|0", "shown|TEXT|1|NULL|0",
        "previous_shown|TEXT|1|''|0", "replaced|INTEGER|1|0|0",
        "checked_at|TEXT|1|datetime('now')|0", "unmirrored|INTEGER|1|0|0"},
       {"rule_id|sync_rules|id|CASCADE"}},
      {"sent_notes",
       {"id|INTEGER|0|NULL|1", "rule_id|TEXT|1|NULL|0", "folder_id|INTEGER|1|NULL|0",
        "target_pool|TEXT|1|''|0", "remote|TEXT|1|NULL|0", "local_path|TEXT|1|NULL|0",
        "cloud_path|TEXT|1|NULL|0", "listing_root|TEXT|1|NULL|0", "size_bytes|INTEGER|1|NULL|0",
        "modified_ns|INTEGER|1|NULL|0", "noted_at|TEXT|1|NULL|0", "kind|TEXT|1|NULL|0",
        "task_id|TEXT|1|''|0", "ended_at|TEXT|0|NULL|0"},
       {"folder_id|sent_folders|id|CASCADE", "rule_id|sync_rules|id|CASCADE"}},
      {"removed_failures",
       {"task_id|TEXT|0|NULL|1", "removed_at|TEXT|1|datetime('now')|0"},
       {"task_id|task_queue|id|CASCADE"}},
  };
  return layout;
}

// name|table(columns), in creation order.
const Rows kIndexes = {
    "idx_task_queue_status|task_queue(status)",
    "idx_task_queue_rule|task_queue(rule_id)",
    "idx_task_queue_copy|task_queue(target_remote, local_path, target_path)",
    "idx_transfer_history_time|transfer_history(timestamp)",
    "idx_transfer_history_path|transfer_history(local_path, target_name)",
    "idx_event_logs_time|event_logs(timestamp)",
    "idx_file_index_name|file_index(filename)",
    "idx_file_index_ext|file_index(extension)",
    "idx_jbod_members_jbod|jbod_members(jbod_id)",
    "idx_assistant_threads_identity|assistant_threads(identity_key, updated_at DESC)",
    "idx_assistant_entries_thread_time|assistant_entries(thread_id, created_at DESC)",
    "idx_assistant_entries_kind_time|assistant_entries(entry_kind, created_at DESC)",
    "idx_pending_deletions_rule|pending_deletions(rule_id)",
    "idx_sent_files_path|sent_files(rule_id, folder_id, local_path)",
    "idx_sent_files_cloud|sent_files(rule_id, remote, cloud_path)",
    "idx_sent_notes_path|sent_notes(rule_id, folder_id, local_path)",
    "idx_file_index_modified|file_index(modified_at)",
    "idx_file_index_mime|file_index(mime_type)",
    "idx_file_index_image|file_index(is_image)",
};

Rows columns_of(Database& db, std::string_view table) {
  return test::query_rows(
      db, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?1)", table);
}

// Rebuilds each index as "name|table(columns)" from the catalogue, in creation order, to be
// compared with kIndexes. The indexes SQLite makes by itself for UNIQUE and PRIMARY KEY are left
// out.
Rows named_indexes(Database& db) {
  Rows result;
  for (const std::string& row : test::query_rows(
           db, "SELECT name, tbl_name FROM sqlite_master WHERE type = 'index' "
               "AND name NOT LIKE 'sqlite_autoindex_%' ORDER BY rowid")) {
    const std::string name = row.substr(0, row.find('|'));
    std::string columns;
    // index_xinfo is asked rather than index_info because it also tells the sort direction. It
    // lists the rowid that ends each index entry too, and key = 1 drops that.
    for (const std::string& column : test::query_rows(
             db, "SELECT name, \"desc\" FROM pragma_index_xinfo(?1) WHERE key = 1 ORDER BY seqno",
             name)) {
      if (!columns.empty()) columns += ", ";
      // Each row is "column|desc": "identity_key|0" and "updated_at|1" come out as "identity_key,
      // updated_at DESC".
      columns += column.substr(0, column.find('|'));
      if (column.ends_with("|1")) columns += " DESC";
    }
    result.push_back(name + "|" + row.substr(row.find('|') + 1) + "(" + columns + ")");
  }
  return result;
}

// Everything that describes the file's schema, for before/after comparisons.
Rows schema_dump(Database& db) {
  // The root page is included so that a table dropped and created again with the same SQL can
  // still show up as a change.
  Rows dump = test::query_rows(
      db, "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master ORDER BY rowid");
  // SQLite raises this number with each schema change, so it reveals even a change that was undone
  // again.
  for (const std::string& version : test::query_rows(db, "PRAGMA schema_version")) {
    dump.push_back("schema_version " + version);
  }
  return dump;
}

// Despite the name, a failed open does not stop the test: it records the failure and returns a
// default Database. Tests that cannot go on without a connection assert is_open() themselves.
Database open_or_die(const std::filesystem::path& path, bool prepared = true) {
  auto db = prepared ? open_database(path) : open_plain_connection(path);
  EXPECT_TRUE(db.has_value()) << db.error();
  return db ? std::move(*db) : Database();
}

// Runs the sqlite3 command line tool, which must be on the PATH, to see the file from another
// process. The shell reads the command, so the path must hold no single quote, and the SQL no
// double quote, dollar sign or backtick. The output keeps its final newline.
std::string cli(const std::filesystem::path& db, const std::string& sql) {
  const std::string command = "sqlite3 '" + db.string() + "' \"" + sql + "\"";
  FILE* pipe = popen(command.c_str(), "r");
  // The text matches no expected output, so the comparison in the test fails and shows the reason.
  if (pipe == nullptr) return "popen failed";
  std::string out;
  // fgets returns at most 255 characters at a time; longer lines arrive in pieces and are joined
  // by the append.
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) out += buffer;
  pclose(pipe);
  return out;
}

// Starts with an empty temp folder and no database, since the opening itself is under test here.
class OpenDatabaseTest : public test::TempDirTest {};

TEST_F(OpenDatabaseTest, FirstOpenCreatesFolderFileAndTheWholeSchema) {
  // Neither of the two folders exists yet, so the open has to create both.
  const auto path = dir() / "data" / "Veltrimak" / "veltrimak.db";
  // Only the open runs between the two capture calls, and the capture must be ended before
  // anything else can start one.
  testing::internal::CaptureStdout();
  Database db = open_or_die(path);
  const std::string log = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(db.is_open());
  EXPECT_NE(log.find("zadurivud_ivo::storage::db"), std::string::npos) << log;
  EXPECT_NE(log.find("Base de datos SQLite inicializada en " + path.string()), std::string::npos)
      << log;
  EXPECT_TRUE(std::filesystem::is_regular_file(path));

  Rows tables;
  for (const TableLayout& layout : expected_layout()) tables.push_back(layout.table);
  // The sqlite_ names are SQLite's own tables, such as sqlite_sequence, which exists because of
  // the AUTOINCREMENT columns.
  EXPECT_EQ(test::query_rows(db, "SELECT name FROM sqlite_master WHERE type = 'table' "
                                 "AND name NOT LIKE 'sqlite_%' ORDER BY rowid"),
            tables);
  for (const TableLayout& layout : expected_layout()) {
    EXPECT_EQ(columns_of(db, layout.table), layout.columns) << layout.table;
    EXPECT_EQ(test::query_rows(db,
                               "SELECT \"from\", \"table\", \"to\", on_delete "
                               "FROM pragma_foreign_key_list(?1)",
                               layout.table),
              layout.foreign_keys)
        << layout.table;
  }
  EXPECT_EQ(named_indexes(db), kIndexes);

  // The row-number tables count with AUTOINCREMENT, and full_path is unique.
  EXPECT_EQ(test::query_rows(db,
                             "SELECT name FROM sqlite_master WHERE type = 'table' "
                             "AND sql LIKE '%AUTOINCREMENT%' ORDER BY rowid"),
            (Rows{"transfer_history", "event_logs", "assistant_entries", "file_index",
                  "pending_deletions", "sent_folders"}));
  // Pairs each index of file_index with its columns and counts the unique ones holding full_path.
  // The constraint has an automatic index, which named_indexes leaves out, so it needs a check of
  // its own.
  EXPECT_EQ(test::query_rows(db,
                             "SELECT count(*) FROM pragma_index_list('file_index') AS l, "
                             "pragma_index_info(l.name) AS i "
                             "WHERE l.\"unique\" = 1 AND i.name = 'full_path'"),
            Rows{"1"});

  // WAL is stored in the file, as an outside tool sees it.
  db.close();
  EXPECT_EQ(cli(path, "PRAGMA journal_mode"), "wal\n");
}

TEST_F(OpenDatabaseTest, ConnectionSettingsDifferBetweenPreparedAndPlainConnections) {
  // The prepared connection has to come first: it switches the file to WAL, and the plain one then
  // finds that mode in the file.
  Database prepared = open_or_die(db_path());
  Database plain = open_or_die(db_path(), false);
  struct Case {
    const char* pragma;
    const char* prepared;
    const char* plain;
  };
  // journal_mode agrees because it is stored in the file, and busy_timeout because both kinds of
  // connection set it. The other four belong to one connection and differ. A negative cache size
  // is in KiB, so the prepared connection gets about 8 MB instead of 2.
  const Case cases[] = {
      {"PRAGMA journal_mode", "wal", "wal"},      {"PRAGMA synchronous", "1", "2"},
      {"PRAGMA cache_size", "-8000", "-2000"},    {"PRAGMA foreign_keys", "1", "0"},
      {"PRAGMA busy_timeout", "5000", "5000"},    {"PRAGMA temp_store", "2", "0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(test::query_rows(prepared, c.pragma), Rows{c.prepared}) << c.pragma;
    EXPECT_EQ(test::query_rows(plain, c.pragma), Rows{c.plain}) << c.pragma;
  }
}

TEST_F(OpenDatabaseTest, SecondOpenChangesNothing) {
  Rows before;
  {
    Database db = open_or_die(db_path());
    ASSERT_TRUE(exec(db, "INSERT INTO sync_rules (id, name, source_path, targets) "
                         "VALUES ('r1', 'Fotos', '/home/u/Fotos', '[]');"
                         "INSERT INTO file_index (filename, full_path, rule_id) "
                         "VALUES ('a.jpg', '/home/u/Fotos/a.jpg', 'r1');")
                    .has_value());
    // Taken after the inserts, so that the second open is the one thing that happens between the
    // two dumps.
    before = schema_dump(db);
    // The row goes in with all its columns, so an open that rewrote the id or indexed_at would be
    // noticed. at(0) throws, and so fails the test, if the row is gone.
    before.push_back("rows " + test::query_rows(db, "SELECT * FROM file_index").at(0));
  }
  // The block above has closed the first connection, so this opens the file afresh.
  Database again = open_or_die(db_path());
  ASSERT_TRUE(again.is_open());
  Rows after = schema_dump(again);
  after.push_back("rows " + test::query_rows(again, "SELECT * FROM file_index").at(0));
  EXPECT_EQ(after, before);
}

// The tables as they were before any column was added to them.
constexpr std::string_view kOldTables = R"sql(
CREATE TABLE sync_rules (
    id TEXT PRIMARY KEY, name TEXT NOT NULL, source_path TEXT NOT NULL, targets TEXT NOT NULL,
    sync_mode TEXT NOT NULL DEFAULT 'realtime', interval_minutes INTEGER, cron_expression TEXT,
    strategy TEXT NOT NULL DEFAULT 'copy', filter_preset TEXT NOT NULL DEFAULT 'none',
    custom_excludes TEXT DEFAULT '[]', encryption_enabled INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1, created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')));
CREATE TABLE file_index (
    id INTEGER PRIMARY KEY AUTOINCREMENT, filename TEXT NOT NULL, full_path TEXT NOT NULL UNIQUE,
    extension TEXT, size_bytes INTEGER DEFAULT 0, modified_at TEXT, rule_id TEXT,
    last_synced TEXT, FOREIGN KEY (rule_id) REFERENCES sync_rules(id) ON DELETE SET NULL);
INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('old', 'Docs', '/d', '[]');
CREATE TABLE sent_notes (
    id INTEGER PRIMARY KEY, rule_id TEXT NOT NULL, folder_id INTEGER NOT NULL,
    target_pool TEXT NOT NULL DEFAULT '', remote TEXT NOT NULL, local_path TEXT NOT NULL,
    cloud_path TEXT NOT NULL, listing_root TEXT NOT NULL, size_bytes INTEGER NOT NULL,
    modified_ns INTEGER NOT NULL, noted_at TEXT NOT NULL, kind TEXT NOT NULL,
    task_id TEXT NOT NULL DEFAULT '',
    UNIQUE (rule_id, folder_id, target_pool, remote, local_path, kind, size_bytes, modified_ns),
    FOREIGN KEY (rule_id) REFERENCES sync_rules(id) ON DELETE CASCADE,
    FOREIGN KEY (folder_id) REFERENCES sent_folders(id) ON DELETE CASCADE);
)sql";

TEST_F(OpenDatabaseTest, OlderDatabaseGainsTheMigratedColumns) {
  struct Case {
    bool file_index_has_rows;
    bool gets_indexed_at;
  };
  // A column whose default is not a constant cannot be added to a filled
  // table, so that one column is only gained while file_index is empty.
  for (const Case c : {Case{false, true}, Case{true, false}}) {
    SCOPED_TRACE(c.file_index_has_rows ? "file_index with rows" : "empty file_index");
    // Each case has its own file; otherwise the second would start from one that is already
    // migrated.
    const auto path = dir() / (c.file_index_has_rows ? "filled.db" : "empty.db");
    {
      // A plain connection builds the old file, because open_database would create today's tables
      // at once. sent_notes may refer to sent_folders before that table exists, since SQLite does
      // not look up the parent when a table is created.
      Database old = open_or_die(path, false);
      ASSERT_TRUE(exec(old, kOldTables).has_value());
      if (c.file_index_has_rows) {
        ASSERT_TRUE(exec(old, "INSERT INTO file_index (filename, full_path) "
                              "VALUES ('a.txt', '/d/a.txt')")
                        .has_value());
      }
    }
    Database db = open_or_die(path);
    ASSERT_TRUE(db.is_open());

    // The row was there before the column, and adding the column gave it the default.
    EXPECT_EQ(test::query_rows(db, "SELECT id, conflict_strategy FROM sync_rules"),
              Rows{"old|keep_local"});
    // Position 8 in expected_layout is file_index; moving tables in that list changes what is
    // compared here.
    Rows file_index_columns = expected_layout()[8].columns;
    // indexed_at is the last column of the list, so removing the last entry leaves what a filled
    // table ends up with.
    if (!c.gets_indexed_at) file_index_columns.pop_back();
    EXPECT_EQ(columns_of(db, "file_index"), file_index_columns);
    if (c.file_index_has_rows) {
      // The row written before the migration reads the constant defaults: 0 for the two flags and
      // NULL for the rest.
      EXPECT_EQ(test::query_rows(db, "SELECT mime_type, is_image, is_document, exif_datetime, "
                                     "exif_gps_lat, exif_gps_lon FROM file_index"),
                Rows{"NULL|0|0|NULL|NULL|NULL"});
    }
    for (const TableLayout& table : expected_layout()) {
      // sent_notes is the third old table. It lacks ended_at in kOldTables and has to gain it in
      // last place.
      if (table.table == "sent_notes") {
        EXPECT_EQ(columns_of(db, "sent_notes"), table.columns);
      }
    }
    // Some of these indexes are on migrated columns, such as mime_type and is_image, so the
    // columns must be added before the indexes are created.
    EXPECT_EQ(named_indexes(db), kIndexes);
    // Counted, not listed by name: the old tables were created first here, so creation order
    // differs from that of a new file. The number has to follow the length of expected_layout.
    EXPECT_EQ(test::query_rows(db,
                               "SELECT count(*) FROM sqlite_master WHERE type = 'table' "
                               "AND name NOT LIKE 'sqlite_%'"),
              Rows{"17"});
  }
}

// A queue stored by a version that recorded no mount for its tasks: its
// rows read back, each with none.
TEST_F(OpenDatabaseTest, OlderTaskRowsReadBackWithNoMount) {
  const auto path = dir() / "queue.db";
  {
    Database old = open_or_die(path, false);
    // The task belongs to the rule "old", which kOldTables inserts. It names no status and so is
    // pending, which is why the loader returns it.
    ASSERT_TRUE(exec(old, std::string(kOldTables) + R"sql(
CREATE TABLE task_queue (
    id TEXT PRIMARY KEY, rule_id TEXT NOT NULL, local_path TEXT NOT NULL,
    target_remote TEXT NOT NULL, target_path TEXT NOT NULL,
    operation TEXT NOT NULL DEFAULT 'copy', status TEXT NOT NULL DEFAULT 'pending',
    retry_count INTEGER NOT NULL DEFAULT 0, max_retries INTEGER NOT NULL DEFAULT 5,
    last_error TEXT, created_at TEXT NOT NULL DEFAULT (datetime('now')), completed_at TEXT,
    FOREIGN KEY (rule_id) REFERENCES sync_rules(id) ON DELETE CASCADE);
INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path)
    VALUES ('t1', 'old', '/d/a.txt', 'dest', 'D/a.txt');
)sql")
                    .has_value());
  }
  Database db = open_or_die(path);
  ASSERT_TRUE(db.is_open());
  for (const TableLayout& layout : expected_layout()) {
    if (layout.table == "task_queue") {
      // mount_key is the one column the table above lacks, and it must appear last.
      EXPECT_EQ(columns_of(db, layout.table), layout.columns);
    }
  }
  auto waiting = load_waiting_tasks(db);
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_EQ(waiting->tasks.size(), 1u);
  EXPECT_EQ(waiting->tasks[0].local_path, "/d/a.txt");
  // The added column holds NULL for the old row, which reads back as no mount.
  EXPECT_EQ(waiting->tasks[0].mount_key, std::nullopt);
}

TEST_F(OpenDatabaseTest, UnusablePathsGiveSqliteErrorAndLeaveFilesAlone) {
  // Long enough to be read as a database page, but without SQLite's header.
  const std::string garbage(4096, 'x');
  std::ofstream(dir() / "notes.db", std::ios::binary) << garbage;
  std::ofstream(dir() / "blocker") << "a file, not a folder";
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  // Three ways to fail: a file with other content, a path whose parent is a file and so cannot
  // become a folder, and a path that is itself a folder. Each must give SQLite's message, not an
  // exception.
  const Case cases[] = {
      {dir() / "notes.db", "file is not a database"},
      {dir() / "blocker" / "veltrimak.db", "unable to open database file"},
      {dir(), "unable to open database file"},
  };
  for (const Case& c : cases) {
    auto db = open_database(c.path);
    ASSERT_FALSE(db.has_value()) << c.path;
    EXPECT_EQ(db.error(), c.error) << c.path;
  }
  // The refused file must keep its bytes, and no -wal file may be left beside it, which a switch
  // to WAL before noticing the content could cause.
  std::ifstream in(dir() / "notes.db", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), garbage);
  EXPECT_FALSE(std::filesystem::exists(dir() / "notes.db-wal"));
}

// One child row for each of four foreign keys, with its parent inserted first because a prepared
// connection refuses a child without one.
constexpr std::string_view kLinkedRows = R"sql(
INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r1', 'Fotos', '/f', '[]');
INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path)
    VALUES ('t1', 'r1', '/f/a.jpg', 'gdrive', 'Fotos/a.jpg');
INSERT INTO file_index (filename, full_path, rule_id) VALUES ('a.jpg', '/f/a.jpg', 'r1');
INSERT INTO jbods (id, name) VALUES ('jbod_1', 'Pool');
INSERT INTO jbod_members (jbod_id, remote_name) VALUES ('jbod_1', 'gdrive');
INSERT INTO assistant_threads (thread_id, identity_key) VALUES ('th', 'desktop');
INSERT INTO assistant_entries (thread_id, source_channel, entry_kind, content_normalized)
    VALUES ('th', 'desktop', 'user', 'hola');
)sql";

// Names parent tables only, so whatever happens to the child rows comes from the foreign key
// actions.
constexpr std::string_view kDeleteParents =
    "DELETE FROM sync_rules; DELETE FROM jbods; DELETE FROM assistant_threads;";

// Gives one row of four numbers. For file_index it counts rows that still have a rule, since those
// rows are meant to survive with the link cleared.
constexpr std::string_view kLinkedCounts =
    "SELECT (SELECT count(*) FROM task_queue), "
    "(SELECT count(*) FROM file_index WHERE rule_id IS NOT NULL), "
    "(SELECT count(*) FROM jbod_members), (SELECT count(*) FROM assistant_entries)";

TEST_F(OpenDatabaseTest, ForeignKeyActionsOnlyOnPreparedConnections) {
  {
    Database db = open_or_die(db_path());
    ASSERT_TRUE(exec(db, kLinkedRows).has_value());
    ASSERT_TRUE(exec(db, kDeleteParents).has_value());
    // Tasks, pool members and assistant entries go with their parents, while the file_index row
    // loses its rule_id.
    EXPECT_EQ(test::query_rows(db, kLinkedCounts), Rows{"0|0|0|0"});
    // Tells SET NULL from CASCADE: the file is still indexed after its rule is gone.
    EXPECT_EQ(test::query_rows(db, "SELECT count(*) FROM file_index"), Rows{"1"});
    EXPECT_EQ(exec(db, "INSERT INTO task_queue (id, rule_id, local_path, target_remote, "
                       "target_path) VALUES ('t2', 'nope', '/x', 'r', 'x')")
                  .error(),
              "FOREIGN KEY constraint failed");
    // This row outlived its rule, and full_path is unique, so inserting kLinkedRows a second time
    // below would fail with it in place.
    ASSERT_TRUE(exec(db, "DELETE FROM file_index").has_value());
  }
  Database plain = open_or_die(db_path(), false);
  ASSERT_TRUE(exec(plain, kLinkedRows).has_value());
  ASSERT_TRUE(exec(plain, kDeleteParents).has_value());
  // The schema is the same, but this connection does not enforce foreign keys, so all four
  // children stay and keep pointing to deleted parents.
  EXPECT_EQ(test::query_rows(plain, kLinkedCounts), Rows{"1|1|1|1"});
  // For the same reason a task with an unknown rule is accepted here, the very insert refused
  // above.
  EXPECT_TRUE(exec(plain, "INSERT INTO task_queue (id, rule_id, local_path, target_remote, "
                          "target_path) VALUES ('t2', 'nope', '/x', 'r', 'x')")
                  .has_value());
}

TEST_F(OpenDatabaseTest, PlainConnectionPreparesNothing) {
  Database plain = open_or_die(db_path(), false);
  // Not one table or index is created, so the insert below fails for want of event_logs.
  EXPECT_EQ(test::query_rows(plain, "SELECT count(*) FROM sqlite_master"), Rows{"0"});
  EXPECT_EQ(exec(plain, "INSERT INTO event_logs (level, module, message) VALUES ('WARN', 'm', 'x')")
                .error(),
            "no such table: event_logs");
}

TEST_F(OpenDatabaseTest, WriterWaitsForAnotherConnectionsLock) {
  Database main_db = open_or_die(db_path());
  Database other = open_or_die(db_path(), false);
  // An immediate transaction takes the write lock at its start rather than at its first write.
  auto tx = Transaction::begin(other, TransactionKind::Immediate);
  ASSERT_TRUE(tx.has_value()) << tx.error();
  ASSERT_TRUE(exec(other, "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A')").has_value());

  // The commit has to come from a second thread, because this one is blocked inside exec until the
  // lock is free. From here to the join, `other` and `tx` are left to that thread.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(tx->commit().has_value());
  });
  // The clock starts after the thread does, so part of the 300 ms may already be over. The check
  // below therefore asks for 250.
  const auto start = std::chrono::steady_clock::now();
  // The write is retried within the 5000 ms busy timeout, far longer than the lock is held, so it
  // succeeds late instead of failing as locked.
  auto written = exec(main_db, "INSERT INTO jbods (id, name) VALUES ('jbod_2', 'B')");
  const auto waited = std::chrono::steady_clock::now() - start;
  // Joined before any check, since a std::thread destroyed while joinable ends the program.
  releaser.join();

  EXPECT_TRUE(written.has_value()) << written.error();
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_EQ(test::query_rows(main_db, "SELECT id FROM jbods ORDER BY id"),
            (Rows{"jbod_1", "jbod_2"}));
}

// An open of a prepared file writes only what it has to change: with another
// connection holding the write lock it waits for nothing (the command line
// tool opens twice before its command runs), and a folder recorded without
// its rule's folder still gets it at the next open.
TEST_F(OpenDatabaseTest, AnOpenWritesOnlyWhatItChanges) {
  {
    Database db = open_or_die(db_path());
    // This folder already has a source path that differs from its rule's, to show that later opens
    // do not overwrite it.
    ASSERT_TRUE(exec(db,
                     "INSERT INTO sync_rules (id, name, source_path, targets) "
                     "VALUES ('r', 'Docs', '/home/ana/Docs', '[]');"
                     "INSERT INTO sent_folders (rule_id, identity, source_path) "
                     "VALUES ('r', 'v1 a', '/antes')"));
  }
  {
    Database other = open_or_die(db_path(), false);
    // Holds the write lock without changing anything, so an open that tried to write would have to
    // wait.
    ASSERT_TRUE(exec(other, "BEGIN IMMEDIATE"));
    const auto start = std::chrono::steady_clock::now();
    Database db = open_or_die(db_path());
    // An open that waited for the lock would take the whole busy timeout. With 5000 ms the limit
    // is one second, which leaves room for a slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(kBusyTimeoutMs / 5));
    // The lock has to go first, or the insert on the other connection would wait for it and fail.
    ASSERT_TRUE(exec(other, "ROLLBACK"));
    // Added without a source path after this open has finished its work, so filling it in is left
    // to the next open.
    ASSERT_TRUE(exec(db, "INSERT INTO sent_folders (rule_id, identity) VALUES ('r', 'v1 b')"));
  }
  Database db = open_or_die(db_path());
  // "v1 a" keeps its own path, and "v1 b" has received the source path of rule r.
  EXPECT_EQ(test::query_rows(db, "SELECT identity, source_path FROM sent_folders ORDER BY id"),
            (Rows{"v1 a|/antes", "v1 b|/home/ana/Docs"}));
}

}  // namespace
}  // namespace vk
