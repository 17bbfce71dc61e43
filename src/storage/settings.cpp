#include "storage/settings.h"

#include "crypto/crypto.h"

namespace vk {

namespace {

constexpr std::string_view kSelectSetting = "SELECT value FROM app_settings WHERE key = ?1";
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
  if (*step == Step::Done) return std::optional<std::string>{};

  auto stored = statement->column_text(0);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (is_sensitive_key(key)) return std::optional<std::string>(decrypt_value(*stored));
  return std::optional<std::string>(std::move(*stored));
}

Result<void> set_setting(Database& db, std::string_view key, std::string_view value) {
  std::string to_store;
  if (is_sensitive_key(key)) {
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

}  // namespace vk
