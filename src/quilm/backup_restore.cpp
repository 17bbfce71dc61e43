// Writing a configuration backup into the database: settings, rules as new
// disabled rules and the pools not yet present, all in one transaction.
#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "lib/logging.h"
#include "quilm/backup.h"
#include "quilm/session_manager.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {

namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::quilm::backup";

// The link, the account list and the first-run state belong to this device.
// So do credentials and who may talk to the bot: whoever can write the
// account's application-data folder can craft a backup, and restoring it
// must not hand them the Telegram bot, its allowed ids or an AI key.
constexpr std::string_view kKeptOnRestore[] = {
    "quilm_expires_at", "disabled_remotes",  "all_remote_names",    "wizard_completed",
    "quilm_access_token", "quilm_google_email", "total_remote_count", "quilm_refresh_token",
    "quilm_tokens", "telegram_allowed_ids", "quilm_own_logout_tokens", "quilm_linked_at",
};

// A failed statement normally undoes only itself; some failures make SQLite
// roll back the whole transaction, after which later statements would run
// (and stay) one by one. Those end the restore instead.
bool transaction_lost(Database& db) { return !db.in_transaction(); }

std::string lost_text(std::string_view error) {
  return fmt::format("Error restaurando backup: {}", error);
}

// A pool counts as present once this device gave it members: the start-up
// pool of a fresh install is empty and takes the backup's members instead.
bool pool_present(Database& db, const JbodBackup& pool) {
  auto local_pools = count_jbods(db);
  if (!local_pools || *local_pools == 0) return false;
  auto members = get_jbod_members(db, pool.id);
  return members && !members->empty();
}

Result<SyncRule> restored_rule(const Json& entry) {
  auto rule = sync_rule_from_value(entry);
  if (!rule) return rule;
  rule->enabled = false;
  return rule;
}

}  // namespace

bool is_kept_on_restore(std::string_view key) {
  return key.starts_with("space_cache_") || is_unexported_setting(key) ||
         std::find(std::begin(kKeptOnRestore), std::end(kKeptOnRestore), key) != std::end(kKeptOnRestore);
}

Result<RestoreResult> apply_config_backup(Database& db, const ConfigBackup& backup) {
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(lost_text(transaction.error()));
  RestoreResult result;

  for (const auto& [key, value] : backup.settings) {
    if (is_kept_on_restore(key)) continue;
    // A value that cannot be written is passed over; the count says how many
    // entries the backup offered.
    if (auto written = set_setting(db, key, value); !written && transaction_lost(db))
      return fail(lost_text(written.error()));
    ++result.settings_restored;
  }

  for (const Json& entry : backup.rules) {
    auto rule = restored_rule(entry);
    if (!rule) continue;  // not a rule: nothing to restore or report
    auto id = new_session_uuid();
    if (id) rule->id = std::move(*id);
    Result<void> stored = id ? insert_sync_rule(db, *rule) : Result<void>(std::unexpected(id.error()));
    if (stored) {
      ++result.rules_restored;
      continue;
    }
    if (transaction_lost(db)) return fail(lost_text(stored.error()));
    log_warn(kTarget, "Error restaurando regla '{}': {}", rule->name, stored.error());
    result.errors.push_back(fmt::format("Rule '{}': {}", rule->name, stored.error()));
  }

  for (const JbodBackup& pool : backup.jbods) {
    if (pool_present(db, pool)) continue;
    // An id that exists already fails here harmlessly; the members then join it.
    auto inserted = insert_jbod(db, pool.id, pool.name);
    if (!inserted && transaction_lost(db)) return fail(lost_text(inserted.error()));
    for (const auto& [remote_name, fill_order] : pool.members) {
      auto member = set_pool_member(db, pool.id, remote_name, fill_order);
      if (!member && transaction_lost(db)) return fail(lost_text(member.error()));
    }
    ++result.jbods_restored;
  }

  if (auto committed = transaction->commit(); !committed) return fail(lost_text(committed.error()));
  result.accounts_metadata = backup.cloud_accounts;
  log_info(kTarget, "Restore completado: {} settings, {} rules, {} jbods, {} accounts (metadata)",
           result.settings_restored, result.rules_restored, result.jbods_restored,
           result.accounts_metadata.size());
  return result;
}

std::string serialize_restore_result(const RestoreResult& result) { return write_compact(result); }

}  // namespace vk
