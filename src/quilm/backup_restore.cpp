// Writing a configuration backup into the database: settings, rules as new
// disabled rules and the pools not yet present, all in one transaction.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <iterator>
#include <optional>

#include "ai_engine/translator/translator.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/rule_folder.h"
#include "lib/text.h"
#include "quilm/backup.h"
#include "quilm/session_manager.h"
#include "records/ai_records.h"
#include "storage/accessors.h"
#include "storage/rule_overlaps.h"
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

// Whoever can write the account's application-data folder can craft a
// backup, so a restore writes only the settings whose readers take the
// file's text as it stands, and nothing that decides what the assistant may
// do unasked or what the update page offers.
constexpr std::array<std::string_view, 3> kNumberKeys = {"max_workers", "debounce_ms",
                                                         "bandwidth_limit_kbps"};
constexpr std::array<std::string_view, 4> kFlagKeys = {
    "start_with_os", "ai_enabled", "config_backup_enabled", "quilm_reauth_required"};
constexpr std::array<std::string_view, 3> kNotificationLevels = {"silent", "errors_only", "all"};
// Far above any value these keys hold (an AI configuration is a few hundred bytes).
constexpr std::size_t kRestoredValueMaxBytes = 64 * 1024;

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& texts, std::string_view text) {
  return std::find(texts.begin(), texts.end(), text) != texts.end();
}

// Digits only, as an unsigned 32-bit number.
bool unsigned_decimal(std::string_view text) {
  if (text.empty() ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// A text from the backup as a restore message shows it: whole characters,
// at most 80 bytes.
std::string shown(std::string_view text) { return utf8_lossy(utf8_prefix(text, 80)); }

// The backup's AI configuration with this device's own answers to the two
// questions it asks the user: confirm each action, and accept that prompts
// go to a cloud provider. A cloud provider is taken only where the user
// accepted that here: otherwise the device keeps its own provider and model,
// and `errors` names the choice passed over.
std::optional<std::string> restored_ai_config(Database& db, std::string_view text,
                                              std::vector<std::string>& errors) {
  auto config = parse_ai_config(text);
  if (!config) return std::nullopt;
  AIConfig own;
  if (auto stored = get_setting(db, "ai_config"); stored && *stored) {
    if (auto parsed = parse_ai_config(**stored)) own = *parsed;
  }
  config->require_confirmation = own.require_confirmation;
  config->cloud_privacy_acknowledged = own.cloud_privacy_acknowledged;
  if (config->provider != AIProvider::Local && !own.cloud_privacy_acknowledged) {
    const std::string skipped = fmt::format(
        "ai_config: proveedor en la nube '{}' (modelo '{}') no restaurado: este equipo no ha "
        "aceptado el aviso de privacidad; sigue con '{}' (modelo '{}')",
        value_text(config->provider), shown(config->model_id), value_text(own.provider),
        shown(own.model_id));
    log_warn(kTarget, "Restore: {}", skipped);
    errors.push_back(skipped);
    config->provider = own.provider;
    config->model_id = own.model_id;
  }
  return serialize_ai_config(*config);
}

// The text to write for one backup entry; none when the entry is skipped.
std::optional<std::string> restorable_value(Database& db, std::string_view key,
                                            const std::string& value,
                                            std::vector<std::string>& errors) {
  if (value.size() > kRestoredValueMaxBytes) return std::nullopt;
  const bool fits = (one_of(kNumberKeys, key) && unsigned_decimal(value)) ||
                    (one_of(kFlagKeys, key) && (value == "true" || value == "false")) ||
                    (key == "language" && find_language(value) != nullptr) ||
                    (key == "notification_level" && one_of(kNotificationLevels, value));
  if (fits) return value;
  if (key == "ai_config") return restored_ai_config(db, value, errors);
  return std::nullopt;
}

// A backup's rules come from outside the desktop: one on a folder out of
// those bounds is left for the user to add there, and one whose folder is
// not there now is restored (disabled) and said so.
std::string refused_rule_text(const SyncRule& rule) {
  return fmt::format(
      "Rule '{}': carpeta no permitida: {} (puede añadirse de nuevo desde el escritorio)",
      rule.name, rule.source_path);
}
std::string missing_folder_text(const SyncRule& rule) {
  return fmt::format("Rule '{}': carpeta no encontrada: {} (restaurada desactivada)", rule.name,
                     rule.source_path);
}

Result<SyncRule> restored_rule(const Json& entry) {
  auto rule = sync_rule_from_value(entry);
  if (!rule) return rule;
  rule->enabled = false;
  return rule;
}

// A restored rule whose cloud folder meets another rule's with other local
// files stays disabled, as every restored rule does, and the result says
// which rules they are: enabled as it is, it would overwrite and delete the
// other's copies. Judged once the pools are restored, against the rules
// there before and those restored ahead of it. A rule whose cloud folder
// climbs out of its remote's root is named the same way.
void name_overlaps(Database& db, const std::vector<SyncRule>& before,
                   const std::vector<SyncRule>& restored, const RemotePlaces& places,
                   std::vector<std::string>& errors) {
  auto pools = load_pool_member_map(db);
  if (!pools) {
    log_warn(kTarget, "Restore: no se pudieron comprobar las carpetas en la nube: {}",
             pools.error());
    return;
  }
  for (std::size_t i = 0; i < restored.size(); ++i) {
    std::string text;
    if (auto climbs = cloud_folder_error(restored[i])) {
      text =
          fmt::format("{}; queda desactivada: escríbela sin ese '..' antes de activarla", *climbs);
    } else {
      std::optional<RuleOverlap> overlap;
      for (const SyncRule& other : before)
        if ((overlap = rules_overlap(restored[i], other, *pools, places))) break;
      for (std::size_t j = 0; !overlap && j < i; ++j)
        overlap = rules_overlap(restored[i], restored[j], *pools, places);
      if (!overlap) continue;
      text = fmt::format("{}; queda desactivada: elige otra carpeta en la nube antes de activarla",
                         describe_overlap(*overlap));
    }
    log_warn(kTarget, "Regla restaurada '{}': {}", restored[i].name, text);
    errors.push_back(fmt::format("Rule '{}': {}", restored[i].name, text));
  }
}

}  // namespace

bool is_kept_on_restore(std::string_view key) {
  return key.starts_with("space_cache_") || is_unexported_setting(key) ||
         std::find(std::begin(kKeptOnRestore), std::end(kKeptOnRestore), key) != std::end(kKeptOnRestore);
}

Result<RestoreResult> apply_config_backup(Database& db, const ConfigBackup& backup,
                                          const RemotePlaces& places) {
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return fail(lost_text(transaction.error()));
  RestoreResult result;

  std::vector<std::string> skipped;
  for (const auto& [key, value] : backup.settings) {
    if (is_kept_on_restore(key)) continue;
    auto restored = restorable_value(db, key, value, result.errors);
    if (!restored) {
      skipped.push_back(shown(key));
      continue;
    }
    // A value that cannot be written is passed over; the count says how many
    // entries the backup offered.
    if (auto written = set_setting(db, key, *restored); !written && transaction_lost(db))
      return fail(lost_text(written.error()));
    ++result.settings_restored;
  }
  if (!skipped.empty())
    log_warn(kTarget, "Restore: ajustes omitidos: {}", fmt::join(skipped, ", "));

  const std::vector<SyncRule> before = load_sync_rules(db).value_or(std::vector<SyncRule>{});
  std::vector<SyncRule> restored;
  for (const Json& entry : backup.rules) {
    auto rule = restored_rule(entry);
    if (!rule) continue;  // not a rule: nothing to restore or report
    if (!rule_folder_allowed(rule->source_path, RuleFolderOrigin::Outside)) {
      result.errors.push_back(refused_rule_text(*rule));
      continue;
    }
    auto id = new_session_uuid();
    if (id) rule->id = std::move(*id);
    Result<void> stored = id ? insert_sync_rule(db, *rule) : Result<void>(std::unexpected(id.error()));
    if (stored) {
      ++result.rules_restored;
      if (!is_folder(rule->source_path)) result.errors.push_back(missing_folder_text(*rule));
      restored.push_back(std::move(*rule));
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

  name_overlaps(db, before, restored, places, result.errors);

  if (auto committed = transaction->commit(); !committed) return fail(lost_text(committed.error()));
  result.accounts_metadata = backup.cloud_accounts;
  log_info(kTarget, "Restore completado: {} settings, {} rules, {} jbods, {} accounts (metadata)",
           result.settings_restored, result.rules_restored, result.jbods_restored,
           result.accounts_metadata.size());
  return result;
}

std::string serialize_restore_result(const RestoreResult& result) { return write_compact(result); }

}  // namespace vk
