// A thin RAII layer over the SQLite C API: one owning type per SQLite object
// (connection, prepared statement, transaction). Every error carries SQLite's
// own message text. Values always travel as bound parameters.
#pragma once

#include <fmt/format.h>

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "lib/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vk {

// How long a statement waits for another connection's lock before it fails
// as busy. Every connection of the program uses the same wait.
inline constexpr int kBusyTimeoutMs = 5000;

// An open SQLite connection. Move-only; closing happens in the destructor.
class Database {
 public:
  Database() = default;
  ~Database();
  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // Opens read-write, creating the file when missing (URI names allowed),
  // with the busy wait set. No pragma or schema work happens here.
  static Result<Database> open(const std::filesystem::path& path);

  bool is_open() const { return handle_ != nullptr; }
  sqlite3* handle() const { return handle_; }
  // The file of the main database; empty for a closed or in-memory one.
  std::filesystem::path file_path() const;
  // SQLite's message for the last failure on this connection.
  std::string error_message() const;
  std::int64_t last_insert_rowid() const;
  // Rows changed by the most recent INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // False outside a transaction, also after SQLite rolled one back on its
  // own (some failures do), when later statements would commit one by one.
  bool in_transaction() const;
  void close();

 private:
  explicit Database(sqlite3* handle) : handle_(handle) {}
  sqlite3* handle_ = nullptr;
};

// Runs one or more ';'-separated statements, ignoring any rows they yield.
// Stops at the first failing statement; those before it stay in effect.
Result<void> exec(Database& db, std::string_view sql);

enum class Step { Row, Done };
enum class ColumnType { Integer, Real, Text, Blob, Null };

// A prepared statement bound to the connection it was prepared on; the
// connection must outlive it. Parameter and column indexes follow SQLite:
// parameters count from 1 (?1), columns from 0.
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  // Prepares exactly one statement; trailing text other than blanks and ';'
  // is refused so that a second statement can never slip in unnoticed.
  static Result<Statement> prepare(Database& db, std::string_view sql);

  Result<void> bind_text(int index, std::string_view value);
  Result<void> bind_int64(int index, std::int64_t value);
  Result<void> bind_double(int index, double value);
  Result<void> bind_null(int index);

  // Binds by the value's type: text-like, bool (0/1), any integer (refused
  // when outside SQLite's signed 64-bit range), floating point, std::nullopt
  // or nullptr (NULL), std::optional of any of these (NULL when empty).
  template <typename T>
  Result<void> bind(int index, const T& value);
  // Binds the values to ?1, ?2, … in order.
  template <typename... Ts>
  Result<void> bind_all(const Ts&... values);

  // One step: Row when a row is available to the column getters.
  Result<Step> step();
  // Steps until the statement is done; returns the connection's change count.
  Result<std::int64_t> run();
  // Makes the statement ready to run again; bindings stay.
  void reset();
  void clear_bindings();

  int column_count() const;
  std::string column_name(int column) const;
  ColumnType column_type(int column) const;
  bool column_is_null(int column) const { return column_type(column) == ColumnType::Null; }

  // Strict getters: the stored value must have the asked type; NULL is an
  // error for the plain forms and empty for the optional forms.
  Result<std::string> column_text(int column) const;
  Result<std::optional<std::string>> column_optional_text(int column) const;
  // Text that must also be valid UTF-8 ("Invalid UTF-8 text at index: N").
  Result<std::string> column_utf8(int column) const;
  Result<std::optional<std::string>> column_optional_utf8(int column) const;
  Result<std::int64_t> column_int64(int column) const;
  Result<std::optional<std::int64_t>> column_optional_int64(int column) const;
  // Accepts REAL and INTEGER values.
  Result<double> column_double(int column) const;
  Result<std::optional<double>> column_optional_double(int column) const;
  // An INTEGER checked against the range of T.
  template <std::integral T>
  Result<T> column_integer(int column) const;
  template <std::integral T>
  Result<std::optional<T>> column_optional_integer(int column) const;

  sqlite3_stmt* handle() const { return handle_; }

 private:
  Statement(sqlite3_stmt* handle, sqlite3* db) : handle_(handle), db_(db) {}
  Result<void> check_bind(int rc) const;
  std::string type_error(int column) const;
  std::string range_error(int column, std::int64_t value) const;

  sqlite3_stmt* handle_ = nullptr;
  sqlite3* db_ = nullptr;
};

// Prepares `sql`, binds `values` to ?1, ?2, … and runs it to the end; the
// rows changed.
template <typename... Ts>
Result<std::int64_t> run_bound(Database& db, std::string_view sql, const Ts&... values);

// The first column of the first row of a `SELECT COUNT(*) …` without
// parameters; 0 when it cannot be read.
std::uint32_t count_rows(Database& db, std::string_view sql);

// The first column of every row the prepared (and bound) statement gives,
// as text.
Result<std::vector<std::string>> first_column_texts(Statement& statement);

// The bounds of the paths below a folder, for `path >= from AND path < to`:
// a range rather than LIKE, whose wildcards a name may hold (every path below
// "/a" lies between "/a/" and "/a0": '0' follows '/'). A trailing '/' of the
// folder is ignored; below "/" is everything from "/" on.
struct PathsBelow {
  std::string from;
  std::string to;
};
PathsBelow paths_below(std::string_view folder);

enum class TransactionKind { Deferred, Immediate };

// Rolls back in the destructor unless committed. It refers to the Database
// object itself, which must stay in place (not be moved) while it is active.
// Use Immediate for a
// transaction that will write: it takes the write lock up front, so the busy
// wait applies instead of a late SQLITE_BUSY when a read turns into a write.
class Transaction {
 public:
  Transaction() = default;
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  static Result<Transaction> begin(Database& db,
                                   TransactionKind kind = TransactionKind::Deferred);
  Result<void> commit();
  // Explicit rollback; the destructor does the same silently.
  Result<void> rollback();
  bool active() const { return db_ != nullptr; }

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_ = nullptr;
};

// ---------------------------------------------------------------------------

namespace sqlite_detail {
template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace sqlite_detail

template <typename T>
Result<void> Statement::bind(int index, const T& value) {
  using V = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<V, std::nullopt_t> || std::is_same_v<V, std::nullptr_t>) {
    return bind_null(index);
  } else if constexpr (sqlite_detail::is_optional<V>::value) {
    if (!value) return bind_null(index);
    return bind(index, *value);
  } else if constexpr (std::is_same_v<V, bool>) {
    return bind_int64(index, value ? 1 : 0);
  } else if constexpr (std::integral<V>) {
    if (!std::in_range<std::int64_t>(value)) {
      return fail(fmt::format("Integer {} out of range for SQLite parameter {}", value, index));
    }
    return bind_int64(index, static_cast<std::int64_t>(value));
  } else if constexpr (std::floating_point<V>) {
    return bind_double(index, static_cast<double>(value));
  } else if constexpr (std::is_convertible_v<const V&, std::string_view>) {
    return bind_text(index, std::string_view(value));
  } else {
    static_assert(!sizeof(V*), "no SQLite binding for this type");
  }
}

template <typename... Ts>
Result<void> Statement::bind_all(const Ts&... values) {
  Result<void> result;
  int index = 0;
  // Stops binding at the first failure.
  (void)((result = bind(++index, values), result.has_value()) && ...);
  return result;
}

template <typename... Ts>
Result<std::int64_t> run_bound(Database& db, std::string_view sql, const Ts&... values) {
  auto statement = Statement::prepare(db, sql);
  if (!statement) return fail(std::move(statement.error()));
  if constexpr (sizeof...(Ts) > 0) {
    if (auto bound = statement->bind_all(values...); !bound) return fail(std::move(bound.error()));
  }
  return statement->run();
}

template <std::integral T>
Result<T> Statement::column_integer(int column) const {
  auto value = column_int64(column);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!std::in_range<T>(*value)) return fail(range_error(column, *value));
  return static_cast<T>(*value);
}

template <std::integral T>
Result<std::optional<T>> Statement::column_optional_integer(int column) const {
  if (column_is_null(column)) return std::optional<T>{};
  auto value = column_integer<T>(column);
  if (!value) return std::unexpected(std::move(value.error()));
  return std::optional<T>(*value);
}

}  // namespace vk
