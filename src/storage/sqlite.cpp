/*
 * Wraps the SQLite C interface in owning types: a connection, a prepared statement and a
 * transaction, each movable and each releasing its resource on destruction. A statement is
 * prepared on an open connection, has its parameters bound, is stepped, and then has the columns
 * of the current row read. Failures are returned as results carrying SQLite's message instead of
 * being thrown. Column readers check index and stored type first, so SQLite's silent conversions
 * between text and numbers do not happen, except that an integer may be read as a double.
 * Statements and transactions keep plain pointers to their connection and must not be used after
 * it is closed.
 */
#include "storage/sqlite.h"

#include "lib/text.h"

#include <sqlite3.h>

#include <climits>

namespace vk {

namespace {

// The connection's message is the more detailed one but describes its most recent call, so it has
// to be fetched before anything else runs on that connection. Without a connection only the
// general text for the code is available.
std::string message_of(sqlite3* db, int rc) {
  if (db != nullptr) return sqlite3_errmsg(db);
  return sqlite3_errstr(rc);
}

const char* type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Unknown";
}

}  // namespace

// --- Database ---------------------------------------------------------------

Database::~Database() { close(); }

// The source is left with a null handle, so its destructor closes nothing and the connection has
// one owner.
Database::Database(Database&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    close();
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

Result<Database> Database::open(const std::filesystem::path& path) {
  sqlite3* handle = nullptr;
  // Creates the file when it is missing. With the URI flag, a name beginning with "file:" is
  // parsed as a URI and not taken as a plain path.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI;
  const int rc = sqlite3_open_v2(path.c_str(), &handle, flags, nullptr);
  // SQLite hands back a connection even when opening fails; own it at once
  // so that it is closed on every path.
  Database db(handle);
  if (rc != SQLITE_OK) return fail(message_of(handle, rc));
  // From here on a call that meets another connection's lock waits up to this long before it
  // reports busy.
  if (sqlite3_busy_timeout(handle, kBusyTimeoutMs) != SQLITE_OK) {
    return fail(db.error_message());
  }
  return db;
}

// In-memory and temporary databases have no file and give an empty path, as a closed connection
// does.
std::filesystem::path Database::file_path() const {
  const char* name = handle_ != nullptr ? sqlite3_db_filename(handle_, "main") : nullptr;
  return name == nullptr ? std::filesystem::path() : std::filesystem::path(name);
}

std::string Database::error_message() const {
  return handle_ != nullptr ? sqlite3_errmsg(handle_) : "database is closed";
}

std::int64_t Database::last_insert_rowid() const {
  return handle_ != nullptr ? sqlite3_last_insert_rowid(handle_) : 0;
}

// Counts the rows of the latest INSERT, UPDATE or DELETE on this connection, so read it before
// running another one.
std::int64_t Database::changes() const {
  return handle_ != nullptr ? sqlite3_changes64(handle_) : 0;
}

// SQLite turns autocommit off at BEGIN and back on when the transaction ends, so this also sees
// transactions started with plain SQL.
bool Database::in_transaction() const {
  return handle_ != nullptr && sqlite3_get_autocommit(handle_) == 0;
}

void Database::close() {
  if (handle_ == nullptr) return;
  // close_v2 defers the real close until any statement still alive is
  // finalized, so a forgotten statement cannot make this leak or fail.
  sqlite3_close_v2(handle_);
  handle_ = nullptr;
}

Result<void> exec(Database& db, std::string_view sql) {
  if (!db.is_open()) return fail("database is closed");
  // sqlite3_exec needs a terminated string.
  const std::string text(sql);
  char* error = nullptr;
  const int rc = sqlite3_exec(db.handle(), text.c_str(), nullptr, nullptr, &error);
  if (rc == SQLITE_OK) return {};
  // The text is copied before sqlite3_free releases SQLite's buffer; freeing a null pointer does
  // nothing.
  std::string message = error != nullptr ? error : message_of(db.handle(), rc);
  sqlite3_free(error);
  return fail(std::move(message));
}

// A failed query, an empty result and a first column that is not an integer all give 0, so a
// caller cannot tell an error from no rows.
std::uint32_t count_rows(Database& db, std::string_view sql) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return 0;
  auto step = statement->step();
  if (!step || *step != Step::Row) return 0;
  return static_cast<std::uint32_t>(statement->column_int64(0).value_or(0));
}

// Gives the half-open text range [from, to) holding the paths below a folder. The byte after '/'
// is '0', so "/a/b" gives "/a/b/" to "/a/b0": "/a/b/c" falls inside, while "/a/bc" and "/a/b"
// itself fall outside. This holds for bytewise comparison.
PathsBelow paths_below(std::string_view folder_path) {
  std::string folder(folder_path);
  while (folder.size() > 1 && folder.ends_with('/')) folder.pop_back();
  // The root already ends in its slash; adding another would give "//" and miss "/a".
  if (folder == "/") return {folder, "0"};
  return {folder + "/", folder + "0"};
}

// Steps the statement to its end, so it must be reset before it is used again. A single value that
// is not text, NULL included, fails the whole call and drops the texts already read.
Result<std::vector<std::string>> first_column_texts(Statement& statement) {
  std::vector<std::string> texts;
  for (;;) {
    auto step = statement.step();
    if (!step) return fail(std::move(step.error()));
    if (*step == Step::Done) return texts;
    auto text = statement.column_text(0);
    if (!text) return fail(std::move(text.error()));
    texts.push_back(std::move(*text));
  }
}

// --- Statement --------------------------------------------------------------

Statement::~Statement() {
  if (handle_ != nullptr) sqlite3_finalize(handle_);
}

Statement::Statement(Statement&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), db_(std::exchange(other.db_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (handle_ != nullptr) sqlite3_finalize(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<Statement> Statement::prepare(Database& db, std::string_view sql) {
  if (!db.is_open()) return fail("database is closed");
  // SQLite takes the length as an int, so a longer text would be cut or turn negative in the cast.
  // Passing the length also means the view need not be zero-terminated.
  if (sql.size() > static_cast<std::size_t>(INT_MAX)) return fail("SQL text too long");
  sqlite3_stmt* handle = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &handle,
                              &tail);
  if (rc != SQLITE_OK) return fail(db.error_message());
  // SQLite reports success with a null handle for text that holds only blanks or comments.
  if (handle == nullptr) return fail("No SQL statement provided");
  // Owned before the rest of the text is examined, so each early return below finalizes it.
  Statement statement(handle, db.handle());

  // Whatever follows must be blanks, ';' or comments: prepare it to find out.
  const char* end = sql.data() + sql.size();
  while (tail != nullptr && tail < end) {
    sqlite3_stmt* extra = nullptr;
    const char* next = nullptr;
    rc = sqlite3_prepare_v2(db.handle(), tail, static_cast<int>(end - tail), &extra, &next);
    // With "SELECT 1; SELECT 2" the tail compiles to a second statement and is refused instead of
    // being silently ignored; with "SELECT 1; -- x" it yields no handle and the loop moves on to
    // the end.
    if (extra != nullptr) {
      sqlite3_finalize(extra);
      return fail("Multiple statements provided");
    }
    if (rc != SQLITE_OK) return fail(db.error_message());
    // Without progress the loop would prepare the same tail forever.
    if (next == tail) break;
    tail = next;
  }
  return statement;
}

Result<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  if (rc == SQLITE_RANGE) return fail(sqlite3_errstr(rc));
  return fail(message_of(db_, rc));
}

// Parameter indexes start at 1, while column indexes start at 0. SQLITE_TRANSIENT makes SQLite
// copy the bytes, so the caller's value may go away before the statement is stepped.
Result<void> Statement::bind_text(int index, std::string_view value) {
  // A non-null pointer even for the empty text: a null one would bind NULL.
  const char* data = value.data() != nullptr ? value.data() : "";
  return check_bind(
      sqlite3_bind_text64(handle_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(handle_, index, value));
}

Result<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(handle_, index, value));
}

Result<void> Statement::bind_null(int index) {
  return check_bind(sqlite3_bind_null(handle_, index));
}

// Row means the column readers may be used until the next step or reset; any code other than row
// or done, busy included, becomes a failure.
Result<Step> Statement::step() {
  const int rc = sqlite3_step(handle_);
  if (rc == SQLITE_ROW) return Step::Row;
  if (rc == SQLITE_DONE) return Step::Done;
  return fail(message_of(db_, rc));
}

// Steps to the end and discards any rows. The count is meaningful after an INSERT, UPDATE or
// DELETE; other statements leave the number of an earlier one.
Result<std::int64_t> Statement::run() {
  for (;;) {
    auto step_result = step();
    if (!step_result) return std::unexpected(std::move(step_result.error()));
    if (*step_result == Step::Done) break;
  }
  return sqlite3_changes64(db_);
}

// Needed before binding again once the statement has been stepped. Bound values survive it. The
// ignored return code only repeats the failure the last step already reported.
void Statement::reset() { sqlite3_reset(handle_); }

void Statement::clear_bindings() { sqlite3_clear_bindings(handle_); }

int Statement::column_count() const { return sqlite3_column_count(handle_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(handle_, column);
  return name != nullptr ? name : "";
}

ColumnType Statement::column_type(int column) const {
  switch (sqlite3_column_type(handle_, column)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Real;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// The index is checked first because type and name can only be asked of an existing column. A NULL
// in the second column "value" reads "Invalid column type Null at index: 1, name: value".
std::string Statement::type_error(int column) const {
  if (column < 0 || column >= column_count()) {
    return fmt::format("Invalid column index: {}", column);
  }
  return fmt::format("Invalid column type {} at index: {}, name: {}",
                     type_name(column_type(column)), column, column_name(column));
}

std::string Statement::range_error(int column, std::int64_t value) const {
  return fmt::format("Integer {} out of range at index {}", value, column);
}

// Accepts stored text only and returns its bytes unchecked, which lets paths that are not valid
// UTF-8 come back unchanged.
Result<std::string> Statement::column_text(int column) const {
  if (column < 0 || column >= column_count() || column_type(column) != ColumnType::Text) {
    return fail(type_error(column));
  }
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(handle_, column));
  // Asked after the text call, so it is the size of that UTF-8 text; using it keeps zero bytes
  // inside the value.
  const int size = sqlite3_column_bytes(handle_, column);
  if (data == nullptr) return std::string();
  return std::string(data, static_cast<std::size_t>(size));
}

// NULL becomes an empty optional, while another wrong type or a bad index still fails through
// column_text. The other optional readers follow the same pattern.
Result<std::optional<std::string>> Statement::column_optional_text(int column) const {
  if (column >= 0 && column < column_count() && column_is_null(column)) {
    return std::optional<std::string>{};
  }
  auto text = column_text(column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::string> Statement::column_utf8(int column) const {
  auto text = column_text(column);
  if (!text) return text;
  if (!is_valid_utf8(*text)) return fail(fmt::format("Invalid UTF-8 text at index: {}", column));
  return text;
}

Result<std::optional<std::string>> Statement::column_optional_utf8(int column) const {
  if (column >= 0 && column < column_count() && column_is_null(column)) {
    return std::optional<std::string>{};
  }
  auto text = column_utf8(column);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

Result<std::int64_t> Statement::column_int64(int column) const {
  if (column < 0 || column >= column_count() || column_type(column) != ColumnType::Integer) {
    return fail(type_error(column));
  }
  return static_cast<std::int64_t>(sqlite3_column_int64(handle_, column));
}

Result<std::optional<std::int64_t>> Statement::column_optional_int64(int column) const {
  if (column >= 0 && column < column_count() && column_is_null(column)) {
    return std::optional<std::int64_t>{};
  }
  auto value = column_int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<std::int64_t>(*value);
}

// Integers are accepted too, since widening to a double is expected here: a stored 3 reads as 3.0.
// Text and NULL are refused.
Result<double> Statement::column_double(int column) const {
  if (column < 0 || column >= column_count()) return fail(type_error(column));
  const ColumnType type = column_type(column);
  if (type != ColumnType::Real && type != ColumnType::Integer) return fail(type_error(column));
  return sqlite3_column_double(handle_, column);
}

Result<std::optional<double>> Statement::column_optional_double(int column) const {
  if (column >= 0 && column < column_count() && column_is_null(column)) {
    return std::optional<double>{};
  }
  auto value = column_double(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<double>(*value);
}

// --- Transaction ------------------------------------------------------------

Transaction::~Transaction() {
  // Leaving scope without a successful commit undoes the work, which is what lets callers simply
  // return on an error. A destructor cannot report a failed rollback, so the result is dropped.
  if (db_ != nullptr) (void)rollback();
}

Transaction::Transaction(Transaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    // The transaction held so far is given up before the other one is taken over.
    if (db_ != nullptr) (void)rollback();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Result<Transaction> Transaction::begin(Database& db, TransactionKind kind) {
  // BEGIN IMMEDIATE takes the write lock now, so waiting for another writer happens here and not
  // halfway through the work. Plain BEGIN takes locks only when a statement first needs them.
  auto begun = exec(db, kind == TransactionKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN");
  if (!begun) return std::unexpected(std::move(begun.error()));
  // Keeps the address of the Database object, which must therefore stay in place until the
  // transaction ends.
  return Transaction(&db);
}

Result<void> Transaction::commit() {
  if (db_ == nullptr) return fail("no transaction is active");
  auto done = exec(*db_, "COMMIT");
  // A failed COMMIT (for example busy) leaves the transaction open; the
  // destructor then rolls it back.
  if (!done) return done;
  // Disarms the destructor; a second commit or rollback then reports that no transaction is
  // active.
  db_ = nullptr;
  return {};
}

Result<void> Transaction::rollback() {
  if (db_ == nullptr) return fail("no transaction is active");
  // Cleared before the attempt, so the destructor does not try again even if ROLLBACK fails.
  Database* db = std::exchange(db_, nullptr);
  // SQLite may already have rolled back on its own after certain errors.
  if (sqlite3_get_autocommit(db->handle()) != 0) return {};
  return exec(*db, "ROLLBACK");
}

}  // namespace vk
