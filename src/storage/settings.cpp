/*
 * Reads and writes the rows of app_settings through short-lived prepared statements on the
 * caller's connection. The key alone decides whether a value passes through encryption on the way
 * in and decryption on the way out, so single reads and writes must agree on it. The batch write
 * repeats the single write inside one transaction, while the listing hands values back as stored.
 * Errors travel up as results.
 */
#include "storage/settings.h"

#include <fmt/format.h>

#include "crypto/crypto.h"

namespace vk {

namespace {

constexpr std::string_view kSelectSetting = "SELECT value FROM app_settings WHERE key = ?1";
// One statement covers insert and update; ON CONFLICT(key) relies on key being unique in the
// table, and excluded.value is the value the insert tried to store.
constexpr std::string_view kUpsertSetting =
    "INSERT INTO app_settings (key, value, updated_at) VALUES (?1, ?2, datetime('now'))\n"
    "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated_at=datetime('now')";

}  // namespace

Result<std::optional<std::string>> get_setting(Database& db, std::string_view key) {
  auto statement = Statement::prepare(db, kSelectSetting);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_text(1, key); !bound) {
    return std::unexpected(std::move(bound.error()));
  }
  auto step = statement->step();
  if (!step) return std::unexpected(std::move(step.error()));
  // Done on the very first step means no row has this key, which is a normal answer and not an
  // error. A row holding NULL instead fails in column_text.
  if (*step == Step::Done) return std::optional<std::string>{};

  auto stored = statement->column_text(0);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (is_sensitive_key(key)) return std::optional<std::string>(decrypt_value(*stored));
  return std::optional<std::string>(std::move(*stored));
}

Result<void> set_setting(Database& db, std::string_view key, std::string_view value) {
  std::string to_store;
  if (is_sensitive_key(key)) {
    // Encryption comes before any database work, so a failure here leaves the old row untouched.
    auto encrypted = try_encrypt_value(value);
    if (!encrypted) return std::unexpected(std::move(encrypted.error()));
    to_store = std::move(*encrypted);
  } else {
    to_store = value;
  }

  auto statement = Statement::prepare(db, kUpsertSetting);
  if (!statement) return std::unexpected(std::move(statement.error()));
  if (auto bound = statement->bind_all(key, to_store); !bound) return bound;
  if (auto ran = statement->run(); !ran) return std::unexpected(std::move(ran.error()));
  return {};
}

Result<void> set_settings(Database& db,
                          const std::vector<std::pair<std::string_view, std::string>>& values) {
  // SQLite does not nest BEGIN, so this fails if the connection already has a transaction open.
  // Pairs are written in order, and a repeated key ends with its last value.
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  for (const auto& [key, value] : values) {
    if (auto saved = set_setting(db, key, value); !saved) return saved;  // rolled back
  }
  return transaction->commit();
}

Result<void> delete_settings(Database& db, std::initializer_list<std::string_view> keys) {
  if (keys.size() == 0) return {};
  std::string sql = "DELETE FROM app_settings WHERE key IN (";
  // Numbers the placeholders from 1 to match the binding below: three keys give "?1, ?2, ?3". The
  // keys themselves are bound, never spliced into the SQL.
  for (std::size_t i = 1; i <= keys.size(); ++i) sql += fmt::format("{}?{}", i > 1 ? ", " : "", i);
  sql += ")";
  auto statement = Statement::prepare(db, sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  int index = 0;
  for (std::string_view key : keys) {
    if (auto bound = statement->bind_text(++index, key); !bound) return bound;
  }
  if (auto ran = statement->run(); !ran) return std::unexpected(std::move(ran.error()));
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> list_stored_settings(Database& db) {
  auto statement = Statement::prepare(db, "SELECT key, value FROM app_settings");
  if (!statement) return fail(fmt::format("Error leyendo settings: {}", statement.error()));
  std::vector<std::pair<std::string, std::string>> pairs;
  // The flag is true for the first step only, which separates a query that never ran from one that
  // broke off midway.
  for (bool first = true;; first = false) {
    auto step = statement->step();
    if (!step) {
      if (first) return fail(fmt::format("Query error: {}", step.error()));
      return pairs;  // keep what was read before the failure
    }
    if (*step == Step::Done) return pairs;
    auto key = statement->column_text(0);
    auto value = statement->column_text(1);
    if (!key || !value) continue;
    pairs.emplace_back(std::move(*key), std::move(*value));
  }
}

// The static is created once, on the first call, and shared by all callers. Nothing here locks it:
// the caller must hold it from reading the setting until the changed value is written.
std::mutex& disabled_remotes_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace vk
