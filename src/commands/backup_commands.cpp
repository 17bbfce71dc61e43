/*
 * Moves the configuration backup between the database and the linked account. Uploading and
 * reading both load the account's tokens under the connection's lock, obtain an access token, and
 * transfer with the lock released. Reading only shows the backup to the page; restoring applies
 * the one the page sends back and downloads nothing itself. After a restore the rule runner, where
 * there is one, is restarted from the database.
 */
#include "commands/backup_commands.h"

#include <string>

#include <fmt/format.h>

#include "commands/app_state.h"
#include "lib/logging.h"
#include "orchestrator/rule_runner.h"
#include "quilm/backup.h"
#include "quilm/drive.h"
#include "quilm/tokens.h"
#include "rclone/remote_places.h"
#include "storage/accessors.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";

// Owns all that the network steps need, so the connection can be released before they start.
struct ForcedUpload {
  QuilmTokens tokens;
  std::string text;
};

// The part of a forced upload that needs the connection's lock.
Result<ForcedUpload> prepare_forced_upload(Database& db) {
  // The tokens are checked first, so an account that is not linked fails before the export is
  // made.
  auto tokens = load_quilm_tokens(db);
  if (!tokens) return fail("QUILM_NOT_LINKED");
  auto backup = export_config_backup(db);
  if (!backup) return fail(backup.error());
  auto text = write_config_backup(*backup, BackupForm::Pretty);
  if (!text) return fail(fmt::format("Serialize error: {}", text.error()));
  return ForcedUpload{std::move(*tokens), std::move(*text)};
}

Answer force_config_backup(const CallContext& c) {
  auto state = c.require<AppState>();
  auto upload = with_db(*state->db, prepare_forced_upload);
  if (!upload) return fail(upload.error());
  // The token step takes the lock itself only to store a renewal; the
  // upload runs without it.
  auto access_token = ensure_quilm_access_token(*state->db, upload->tokens);
  if (!access_token) return fail(access_token.error());
  if (auto uploaded = upload_appdata_file(*access_token, std::string(kConfigBackupFile), upload->text); !uploaded)
    return fail(uploaded.error());
  log_info(kTarget, "Config backup manual completado");
  return std::string("true");
}

Answer read_config_backup(const CallContext& c) {
  auto state = c.require<AppState>();
  // The page can tell three cases apart: no linked account is an error, a file that could not be
  // fetched is null, and a file that arrives but does not parse is an error with its reason.
  const auto tokens = with_db(*state->db, [](Database& db) { return load_quilm_tokens(db); });
  if (!tokens) return fail("QUILM_NOT_LINKED");
  auto access_token = ensure_quilm_access_token(*state->db, *tokens);
  if (!access_token) return fail(access_token.error());
  // Whatever keeps the file from us, the account shows as holding no backup.
  auto text = download_appdata_file(*access_token, std::string(kConfigBackupFile));
  if (!text) return answer_null();
  auto backup = parse_config_backup(*text);
  if (!backup) return fail(fmt::format("Error parseando backup: {}", backup.error()));
  return serialize_config_backup_reply(*backup);
}

// The restored rules arrive disabled, but the runner is brought in line with
// everything the database now says should run.
void follow_restored_rules(RuleRunner& runner, SharedDb& shared) {
  auto rules = with_db(shared, [](Database& db) { return load_sync_rules(db); });
  // Stops everything before looking at the load result, so no rule goes on running with its
  // settings from before the restore. If the load failed, the runner stays stopped. Otherwise the
  // enabled rules start afresh: with A enabled and B disabled, only A runs.
  runner.stop_all();
  if (!rules) {
    log_warn(kTarget, "Error leyendo reglas tras restaurar: {}", rules.error());
    return;
  }
  for (const SyncRule& rule : *rules)
    if (rule.enabled) runner.apply(rule);
}

Answer restore_config_backup(const CallContext& c) {
  auto backup = c.arg<ConfigBackup>("backup");
  if (!backup) return fail(backup.error());
  auto state = c.require<AppState>();
  // Read before the connection is taken, so the database is not held while rclone's remotes are
  // looked up.
  const RemotePlaces places = read_remote_places(state->rclone);
  auto restored =
      with_db(*state->db, [&](Database& db) { return apply_config_backup(db, *backup, places); });
  if (!restored) return fail(restored.error());
  // find, unlike require, allows for a process without a runner; there the restore changes the
  // database alone. A failed restore has already returned, so the running rules are not disturbed
  // by it.
  if (auto runner = c.find<RuleRunner>()) follow_restored_rules(*runner, *state->db);
  return serialize_restore_result(*restored);
}

}  // namespace

void register_backup_commands(CommandTable& table) {
  table.add("force_config_backup", RunMode::Async, force_config_backup);
  table.add("read_config_backup", RunMode::Async, read_config_backup);
  table.add("restore_config_backup", RunMode::Sync, restore_config_backup);
}

}  // namespace vk
