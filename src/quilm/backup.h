// The configuration backup in the linked account's Drive folder: building it
// from the database, the text of config_backup.json, the background upload
// that follows a configuration change, and writing a backup back into the
// database.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "records/account_link_records.h"
#include "records/backup_records.h"
#include "records/remote_place.h"
#include "storage/sqlite.h"

namespace vk {

inline constexpr std::string_view kConfigBackupFile = "config_backup.json";

// ---- export -------------------------------------------------------------------

// The configuration as it is now: settings rows (credentials left out),
// rules, pools with their members, account names. Reads only, under the
// caller's lock. Errors: "Error leyendo settings: {}", "Query error: {}",
// "Error leyendo reglas: {}"; the other parts degrade to empty lists.
Result<ConfigBackup> export_config_backup(Database& db);

// True for the settings keys a backup never carries.
bool is_unexported_setting(std::string_view key);

enum class BackupForm { Pretty, Compact };
// Pretty: two-space indent, one member or element per line, no final line
// break (the file). Compact: no white space at all (the read command's reply).
Result<std::string> write_config_backup(const ConfigBackup& backup, BackupForm form);

// ---- upload -------------------------------------------------------------------

// One upload of `text` as config_backup.json with a usable token for
// `tokens`: a renewal is stored, and a lost link cleared, through short-lived
// connections of its own on `db_path`. Never touches a shared connection.
// Its outcome shows only in DEBUG lines.
// A signalled `stop` cancels the request under way.
void upload_config_backup_task(const QuilmTokens& tokens, const std::string& text,
                               const std::filesystem::path& db_path, std::stop_token stop = {});

// The starter of `trigger_config_backup`: exports and writes the file text on
// the caller's thread (under its lock), then runs the upload on a background
// thread (lib/owned_thread.h), which the shutdown waits for, bounded. False
// when nothing was started.
bool start_config_backup_upload(Database& db, const QuilmTokens& tokens);
// Registers `start_config_backup_upload` with the trigger; once at start-up.
void install_config_backup_upload();
// Waits until no upload started by the trigger is running; false when one
// still is after `timeout`.
bool wait_for_config_backup_uploads(std::chrono::milliseconds timeout);

// ---- restore ------------------------------------------------------------------

struct RestoreResult {
  std::uint32_t settings_restored = 0;
  std::uint32_t rules_restored = 0;
  std::uint32_t jbods_restored = 0;
  std::vector<CloudAccountMeta> accounts_metadata;
  // One per rule not stored, stored on a missing folder, or restored with a
  // cloud folder that overlaps another rule's.
  std::vector<std::string> errors;
};

template <>
struct RecordSpec<RestoreResult> {
  static constexpr std::string_view name = "RestoreResult";
  static constexpr auto fields = std::tuple{
      field("settings_restored", &RestoreResult::settings_restored),
      field("rules_restored", &RestoreResult::rules_restored),
      field("jbods_restored", &RestoreResult::jbods_restored),
      field("accounts_metadata", &RestoreResult::accounts_metadata),
      field("errors", &RestoreResult::errors),
  };
};

// True for the settings keys a restore leaves as the device has them.
bool is_kept_on_restore(std::string_view key);

// Writes the backup into the database under the caller's lock, in one
// transaction: the settings a backup may carry overwritten when their values
// read as their readers expect (the others skipped, named in one WARN line
// and not counted), rules added as new disabled rules, pools not yet present
// added. A rule whose folder a command from outside the desktop may not
// name (`RuleFolderOrigin::Outside`) is not stored and is reported in
// `errors` as "Rule '{}': carpeta no permitida: {} (puede añadirse de nuevo
// desde el escritorio)"; a rule stored on a folder that is not there is
// reported as "Rule '{}': carpeta no encontrada: {} (restaurada
// desactivada)"; a rule that cannot be stored is reported too, and the rest
// goes on. The restore fails as a whole ("Error restaurando backup: {}",
// nothing written) only when the transaction cannot be opened, is lost on
// the way, or cannot be committed. A restored rule whose cloud folder
// overlaps another rule's (`rules_overlap`, its remotes where `places`
// puts them) is named in `errors` with that rule, and stays disabled; so is
// one whose cloud folder climbs out of its remote's root
// (`cloud_folder_error`). The backup's AI configuration keeps this device's
// confirmation and cloud-consent answers; a cloud provider on a device whose
// user has not accepted cloud use is not taken (the device's provider and
// model stay) and is named in `errors` as "ai_config: proveedor en la nube
// '{}' (modelo '{}') no restaurado: …".
Result<RestoreResult> apply_config_backup(Database& db, const ConfigBackup& backup,
                                          const RemotePlaces& places);

std::string serialize_restore_result(const RestoreResult& result);

}  // namespace vk
