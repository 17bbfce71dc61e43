/*
 * Opens the application's SQLite file and brings its layout up to date on each full open. The
 * steps build on one another: connection settings, then tables with their trigger and indexes,
 * then added columns, then a backfill of one of those columns, then the late indexes. A failure in
 * the settings or the schema ends the open with an error, while the results of the later steps are
 * dropped and the connection is still returned. A plain connection skips all of these steps, and a
 * last helper moves an open connection into a shared object.
 */
#include "storage/db.h"

#include <array>
#include <string_view>
#include <system_error>

#include "lib/logging.h"

namespace vk {

namespace {

constexpr std::string_view kLogTarget = "zadurivud_ivo::storage::db";

// Journal mode is stored in the file; the rest belongs to this connection.
constexpr std::string_view kConnectionSettings = R"sql(
PRAGMA journal_mode = WAL;
PRAGMA synchronous = NORMAL;
PRAGMA cache_size = -8000;
PRAGMA foreign_keys = ON;
PRAGMA busy_timeout = 5000;
PRAGMA temp_store = MEMORY;
)sql";

// The tables never name the columns added by the migrations below: old and
// new databases alike get those columns only through the migrations, so both
// end up with the same layout.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS sync_rules (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    source_path TEXT NOT NULL,
    targets TEXT NOT NULL,
    sync_mode TEXT NOT NULL DEFAULT 'realtime',
    interval_minutes INTEGER,
    cron_expression TEXT,
    strategy TEXT NOT NULL DEFAULT 'copy',
    filter_preset TEXT NOT NULL DEFAULT 'none',
    custom_excludes TEXT DEFAULT '[]',
    encryption_enabled INTEGER NOT NULL DEFAULT 0,
    enabled INTEGER NOT NULL DEFAULT 1,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS task_queue (
    id TEXT PRIMARY KEY,
    rule_id TEXT NOT NULL,
    local_path TEXT NOT NULL,
    target_remote TEXT NOT NULL,
    target_path TEXT NOT NULL,
    operation TEXT NOT NULL DEFAULT 'copy',
    status TEXT NOT NULL DEFAULT 'pending',
    retry_count INTEGER NOT NULL DEFAULT 0,
    max_retries INTEGER NOT NULL DEFAULT 5,
    last_error TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    completed_at TEXT,
    FOREIGN KEY (rule_id) REFERENCES sync_rules(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS transfer_history (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    task_id TEXT NOT NULL,
    filename TEXT NOT NULL,
    local_path TEXT NOT NULL,
    target_name TEXT NOT NULL,
    status TEXT NOT NULL,
    size_bytes INTEGER DEFAULT 0,
    duration_ms INTEGER DEFAULT 0,
    error_message TEXT,
    timestamp TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS event_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    level TEXT NOT NULL,
    module TEXT NOT NULL,
    message TEXT NOT NULL,
    metadata TEXT,
    timestamp TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS app_settings (
    key TEXT PRIMARY KEY,
    value TEXT NOT NULL,
    updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS assistant_threads (
    thread_id TEXT PRIMARY KEY,
    identity_key TEXT NOT NULL,
    summary_text TEXT NOT NULL DEFAULT '',
    last_compacted_entry_id INTEGER NOT NULL DEFAULT 0,
    archived INTEGER NOT NULL DEFAULT 0,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    updated_at TEXT NOT NULL DEFAULT (datetime('now')),
    last_compacted_at TEXT
);

CREATE TABLE IF NOT EXISTS assistant_entries (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    thread_id TEXT NOT NULL,
    source_channel TEXT NOT NULL,
    entry_kind TEXT NOT NULL,
    content_normalized TEXT NOT NULL,
    structured_payload TEXT,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (thread_id) REFERENCES assistant_threads(thread_id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS ai_classifications (
    id TEXT PRIMARY KEY,
    filename TEXT NOT NULL,
    source TEXT NOT NULL,
    suggested_path TEXT NOT NULL,
    confidence REAL NOT NULL DEFAULT 0.0,
    status TEXT NOT NULL DEFAULT 'pending',
    original_path TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS file_index (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    filename TEXT NOT NULL,
    full_path TEXT NOT NULL UNIQUE,
    extension TEXT,
    size_bytes INTEGER DEFAULT 0,
    modified_at TEXT,
    rule_id TEXT,
    last_synced TEXT,
    FOREIGN KEY (rule_id) REFERENCES sync_rules(id) ON DELETE SET NULL
);

CREATE TABLE IF NOT EXISTS jbods (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS jbod_members (
    jbod_id TEXT NOT NULL,
    remote_name TEXT NOT NULL,
    fill_order INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (jbod_id, remote_name),
    FOREIGN KEY (jbod_id) REFERENCES jbods(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS pending_deletions (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id TEXT NOT NULL,
    local_path TEXT NOT NULL,
    remote_spec TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (rule_id) REFERENCES sync_rules(id) ON DELETE CASCADE
);

-- What each rule sent, and the folders it sent from (another disk at the
-- rule's path is another folder): the record that remote deletions and
-- conflict checks read.
CREATE TABLE IF NOT EXISTS sent_folders (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    rule_id TEXT NOT NULL,
    identity TEXT NOT NULL,
    created_at TEXT NOT NULL DEFAULT (datetime('now')),
    UNIQUE (rule_id, identity),
    FOREIGN KEY (rule_id) REFERENCES sync_rules(id) ON DELETE CASCADE
);

CREATE TABLE IF NOT EXISTS sent_files (
    rule_id TEXT NOT NULL,
    folder_id INTEGER NOT NULL,
    target_pool TEXT NOT NULL DEFAULT '',
    remote TEXT NOT NULL,
    local_path TEXT NOT NULL,
    cloud_path TEXT NOT NULL,
    size_bytes INTEGER NOT NULL DEFAULT 0,
    modified_ns INTEGER,
    sent_at TEXT NOT NULL,
    PRIMARY KEY (rule_id, folder_id, target_pool, remote, local_path),
    FOREIGN KEY (rule_id) REFERENCES sync_rules(id) ON DELETE CASCADE,
    FOREIGN KEY (folder_id) REFERENCES sent_folders(id) ON DELETE CASCADE
);

-- What the last look at a rule's folder found there.
CREATE TABLE IF NOT EXISTS sent_folder_checks (
    rule_id TEXT PRIMARY KEY,
    identity TEXT NOT NULL,
    shown TEXT NOT NULL,
    previous_shown TEXT NOT NULL DEFAULT '',
    replaced INTEGER NOT NULL DEFAULT 0,
    checked_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (rule_id) REFERENCES sync_rules(id) ON DELETE CASCADE
);

-- What runs handed to rclone that the record does not hold as sent, and
-- what folder copies found already at a remote that compares sizes alone.
CREATE TABLE IF NOT EXISTS sent_notes (
    id INTEGER PRIMARY KEY,
    rule_id TEXT NOT NULL,
    folder_id INTEGER NOT NULL,
    target_pool TEXT NOT NULL DEFAULT '',
    remote TEXT NOT NULL,
    local_path TEXT NOT NULL,
    cloud_path TEXT NOT NULL,
    listing_root TEXT NOT NULL,
    size_bytes INTEGER NOT NULL,
    modified_ns INTEGER NOT NULL,
    noted_at TEXT NOT NULL,
    kind TEXT NOT NULL,
    task_id TEXT NOT NULL DEFAULT '',
    UNIQUE (rule_id, folder_id, target_pool, remote, local_path, kind, size_bytes, modified_ns),
    FOREIGN KEY (rule_id) REFERENCES sync_rules(id) ON DELETE CASCADE,
    FOREIGN KEY (folder_id) REFERENCES sent_folders(id) ON DELETE CASCADE
);

-- Failed tasks whose file the user removed: no longer an error, for as
-- long as the task's status is not written again.
CREATE TABLE IF NOT EXISTS removed_failures (
    task_id TEXT PRIMARY KEY,
    removed_at TEXT NOT NULL DEFAULT (datetime('now')),
    FOREIGN KEY (task_id) REFERENCES task_queue(id) ON DELETE CASCADE
);
CREATE TRIGGER IF NOT EXISTS removed_failures_end AFTER UPDATE OF status ON task_queue
BEGIN
    DELETE FROM removed_failures WHERE task_id = NEW.id;
END;

CREATE INDEX IF NOT EXISTS idx_task_queue_status ON task_queue(status);
CREATE INDEX IF NOT EXISTS idx_task_queue_rule ON task_queue(rule_id);
CREATE INDEX IF NOT EXISTS idx_task_queue_copy ON task_queue(target_remote, local_path, target_path);
CREATE INDEX IF NOT EXISTS idx_transfer_history_time ON transfer_history(timestamp);
CREATE INDEX IF NOT EXISTS idx_transfer_history_path ON transfer_history(local_path, target_name);
CREATE INDEX IF NOT EXISTS idx_event_logs_time ON event_logs(timestamp);
CREATE INDEX IF NOT EXISTS idx_file_index_name ON file_index(filename);
CREATE INDEX IF NOT EXISTS idx_file_index_ext ON file_index(extension);
CREATE INDEX IF NOT EXISTS idx_jbod_members_jbod ON jbod_members(jbod_id);
CREATE INDEX IF NOT EXISTS idx_assistant_threads_identity ON assistant_threads(identity_key, updated_at DESC);
CREATE INDEX IF NOT EXISTS idx_assistant_entries_thread_time ON assistant_entries(thread_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_assistant_entries_kind_time ON assistant_entries(entry_kind, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_pending_deletions_rule ON pending_deletions(rule_id);
CREATE INDEX IF NOT EXISTS idx_sent_files_path ON sent_files(rule_id, folder_id, local_path);
CREATE INDEX IF NOT EXISTS idx_sent_files_cloud ON sent_files(rule_id, remote, cloud_path);
CREATE INDEX IF NOT EXISTS idx_sent_notes_path ON sent_notes(rule_id, folder_id, local_path);
)sql";

// Attempted on every open; on a database that already has the column each
// fails with SQLite's duplicate-column error, which is expected. The last one
// fails on a file_index that already holds rows (a non-constant default
// cannot be added to a filled table); that column then stays missing.
constexpr std::array<std::string_view, 15> kMigrations = {
    "ALTER TABLE sync_rules ADD COLUMN conflict_strategy TEXT DEFAULT 'keep_local'",
    "ALTER TABLE file_index ADD COLUMN mime_type TEXT",
    "ALTER TABLE file_index ADD COLUMN is_image INTEGER DEFAULT 0",
    "ALTER TABLE file_index ADD COLUMN is_document INTEGER DEFAULT 0",
    "ALTER TABLE file_index ADD COLUMN exif_datetime TEXT",
    "ALTER TABLE file_index ADD COLUMN exif_gps_lat REAL",
    "ALTER TABLE file_index ADD COLUMN exif_gps_lon REAL",
    "ALTER TABLE file_index ADD COLUMN indexed_at TEXT DEFAULT (datetime('now'))",
    "ALTER TABLE pending_deletions ADD COLUMN kind TEXT NOT NULL DEFAULT 'file'",
    "ALTER TABLE pending_deletions ADD COLUMN waits_for TEXT",
    "ALTER TABLE sent_folders ADD COLUMN source_path TEXT",
    "ALTER TABLE sent_folders ADD COLUMN apart_of TEXT",
    "ALTER TABLE sent_folder_checks ADD COLUMN unmirrored INTEGER NOT NULL DEFAULT 0",
    // A note's run ended (rclone exited, or the next start came after a
    // crash); none while it runs.
    "ALTER TABLE sent_notes ADD COLUMN ended_at TEXT",
    // The mount a task's file was on when it was queued; none before.
    "ALTER TABLE task_queue ADD COLUMN mount_key TEXT",
};

// A folder recorded before its rule's folder was noted with it was sent from
// the folder the rule has now (a save that changed it emptied the record of
// the rule then). Written only where such a folder is left: a write waits for
// another connection's write lock, and every open (each run of the command
// line tool, twice) would wait a busy time for nothing.
constexpr std::string_view kUnnotedFolderLeft =
    "SELECT 1 FROM sent_folders WHERE source_path IS NULL LIMIT 1";
// Both tables have a source_path: inside the subquery the bare name means the one of sync_rules,
// and in the outer WHERE the one of sent_folders. With rule "r1" at "/data", a folder of "r1"
// holding NULL gets "/data", while a folder that already holds "/old" keeps it. Since
// sync_rules.source_path is NOT NULL, a filled row no longer meets the condition, so running the
// statement again changes nothing and later opens find no work.
constexpr std::string_view kNoteFoldersSource =
    "UPDATE sent_folders SET source_path = (SELECT source_path FROM sync_rules WHERE "
    "sync_rules.id = sent_folders.rule_id) WHERE source_path IS NULL";

// Asks whether the backfill has anything to do, using a read in place of a write. LIMIT 1 lets
// SQLite stop at the first folder without a source, so one such row answers the same as a
// thousand. The statement is a local and is destroyed on return, before note_folders_source starts
// its update.
bool unnoted_folder_left(Database& db) {
  auto left = Statement::prepare(db, kUnnotedFolderLeft);
  // A failure to prepare counts as "nothing left", for instance when sent_folders lacks the
  // source_path column. The backfill is then skipped for this open and the question is asked again
  // at the next one.
  if (!left) return false;
  auto step = left->step();
  // Only a row means work: Done says that every folder has its source, and a failed step is
  // treated the same way, so an unreadable table does not lead to a write.
  return step && *step == Step::Row;
}

// The check and the update are separate statements, so another connection may fill the rows in
// between. That does no harm, because the update repeats the NULL condition and then touches no
// row. Its result is dropped: rows it could not fill stay NULL and are found again by the next
// open.
void note_folders_source(Database& db) {
  if (unnoted_folder_left(db)) (void)exec(db, kNoteFoldersSource);
}

// These index migrated columns, so they can only follow the migrations.
constexpr std::string_view kLateIndexes = R"sql(
CREATE INDEX IF NOT EXISTS idx_file_index_modified ON file_index(modified_at);
CREATE INDEX IF NOT EXISTS idx_file_index_mime ON file_index(mime_type);
CREATE INDEX IF NOT EXISTS idx_file_index_image ON file_index(is_image);
)sql";

}  // namespace

// Returns a connection only after the settings and the schema have both gone through; on either
// failure the local connection is destroyed and the caller gets just the error text. Calling it on
// an existing file is the normal case, so each step here must bear being repeated: the schema uses
// IF NOT EXISTS, a repeated column addition fails without ending the open, and the backfill looks
// before it writes. A new step has to keep to the same rule.
Result<Database> open_database(const std::filesystem::path& path) {
  // A bare name such as "app.db" has no parent, so there is nothing to create; "data/app.db" asks
  // for "data".
  if (path.has_parent_path()) {
    // A failure shows up as the open's own error just below.
    std::error_code ignored;
    // Creates every missing level of the path, and folders that already exist are no error. The
    // overload with an error code reports a filesystem failure there instead of throwing it.
    std::filesystem::create_directories(path.parent_path(), ignored);
  }

  auto db = Database::open(path);
  if (!db) return db;
  // Runs before the schema so that the foreign key checks and the busy timeout already hold for
  // every statement that follows on this connection.
  if (auto done = exec(*db, kConnectionSettings); !done) return fail(std::move(done.error()));
  // IF NOT EXISTS looks at the name alone and leaves an existing table as it is, whatever its
  // columns. A column written into a CREATE TABLE here would therefore reach new databases but not
  // old ones, which is why later columns go through kMigrations.
  if (auto done = exec(*db, kSchema); !done) return fail(std::move(done.error()));
  // Each statement runs by itself, so one that fails because its column is already there does not
  // keep the following ones from running. On an older file this adds just the columns it still
  // lacks.
  for (std::string_view migration : kMigrations) (void)exec(*db, migration);
  // Has to follow the loop above, since sent_folders.source_path exists only through a migration.
  // Run earlier on a new database, the check could not be prepared and nothing would be filled.
  note_folders_source(*db);
  (void)exec(*db, kLateIndexes);

  // Reached once the settings and the schema have succeeded; the outcome of the migrations, the
  // backfill and the late indexes does not affect it.
  log_info(kLogTarget, "Base de datos SQLite inicializada en {}", path.string());
  return db;
}

// Creates no parent folder and no tables, so the file should have been through open_database
// first. WAL mode is stored in the file and still applies, but settings that belong to a
// connection, such as foreign_keys and busy_timeout, are not made here; a caller that depends on
// them, for example on ON DELETE CASCADE, has to see to them itself.
Result<Database> open_plain_connection(const std::filesystem::path& path) {
  return Database::open(path);
}

// Takes the connection by value and moves it on, so a caller that passes its own with std::move
// must not use it afterwards. The shared object owns the connection from then on, and it lives
// until the last pointer to it is gone.
SharedDbPtr make_shared_db(Database db) {
  auto shared = std::make_shared<SharedDb>();
  shared->db = std::move(db);
  return shared;
}

}  // namespace vk
