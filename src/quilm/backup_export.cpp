// Building a configuration backup from the database, and its two text forms.
#include <algorithm>
#include <exception>
#include <iterator>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "quilm/backup.h"
#include "quilm/session_manager.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {

namespace {

// Credentials stay on the device: a backup sits in a cloud folder that a
// companion client reads too.
constexpr std::string_view kUnexported[] = {
    "ai_google_api_key", "ai_openai_api_key",   "ai_deepseek_api_key", "quilm_access_token",
    "quilm_refresh_token", "quilm_tokens", "telegram_bot_token",
    // This device's own link history, and when its record of what was sent
    // began: meaningless, even misleading, elsewhere.
    "quilm_own_logout_tokens", "quilm_linked_at", "sent_record_seeded",
};

Result<std::vector<std::pair<std::string, std::string>>> exported_settings(Database& db) {
  auto pairs = list_stored_settings(db);
  if (!pairs) return pairs;
  std::erase_if(*pairs, [](const auto& pair) { return is_unexported_setting(pair.first); });
  return pairs;
}

std::vector<JbodBackup> exported_pools(Database& db) {
  std::vector<JbodBackup> pools;
  auto rows = list_jbods(db);
  if (!rows) return pools;
  for (JbodRow& row : *rows) {
    JbodBackup pool{std::move(row.id), std::move(row.name), {}};
    if (auto members = get_jbod_members(db, pool.id)) {
      for (JbodMemberRow& member : *members)
        pool.members.emplace_back(std::move(member.remote_name), member.fill_order);
    }
    pools.push_back(std::move(pool));
  }
  return pools;
}

// Names only: the provider is not kept in the list the account view stores.
std::vector<CloudAccountMeta> exported_accounts(Database& db) {
  std::string text = "[]";
  if (auto stored = get_setting(db, "all_remote_names"); stored && *stored) text = **stored;
  auto names = read_record_text<std::vector<std::string>>(text);
  std::vector<CloudAccountMeta> accounts;
  if (!names) return accounts;
  for (const std::string& name : *names) accounts.push_back({name, "", name});
  return accounts;
}

}  // namespace

bool is_unexported_setting(std::string_view key) {
  // The encrypted keys are left out too, so that a secret added to that list
  // later can never reach the file.
  return std::find(std::begin(kUnexported), std::end(kUnexported), key) != std::end(kUnexported) ||
         is_sensitive_key(key);
}

Result<ConfigBackup> export_config_backup(Database& db) {
  ConfigBackup backup;
  backup.version = 1;
  auto settings = exported_settings(db);
  if (!settings) return fail(settings.error());
  backup.settings = std::move(*settings);

  auto rules = load_sync_rules(db);
  if (!rules) return fail(fmt::format("Error leyendo reglas: {}", rules.error()));
  for (const SyncRule& rule : *rules) backup.rules.push_back(serialize_backup_sync_rule(rule));

  backup.jbods = exported_pools(db);
  backup.cloud_accounts = exported_accounts(db);
  if (auto email = get_setting(db, "quilm_google_email"); email && *email) backup.google_email = **email;
  backup.created_at = session_timestamp(std::chrono::system_clock::now());
  return backup;
}

Result<std::string> write_config_backup(const ConfigBackup& backup, BackupForm form) {
  try {
    return form == BackupForm::Pretty ? write_pretty(backup) : write_compact(backup);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace vk
