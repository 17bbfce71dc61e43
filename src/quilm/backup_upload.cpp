// The background upload of the configuration backup that a configuration
// change starts, and its registration with the trigger.

#include <condition_variable>
#include <mutex>

#include "lib/logging.h"
#include "lib/owned_thread.h"
#include "quilm/backup.h"
#include "quilm/drive.h"
#include "quilm/oauth.h"
#include "quilm/tokens.h"
#include "storage/db.h"

namespace vk {

namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::quilm::backup";
constexpr std::string_view kRelink = "QUILM_RELINK_REQUIRED";

// Uploads started by the trigger that have not finished yet.
struct InFlight {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
};

// Never destroyed: an upload let go at shutdown may still finish while the
// process ends.
InFlight& in_flight() {
  static InFlight* uploads = new InFlight;
  return *uploads;
}

void upload_started() {
  std::lock_guard lock(in_flight().mutex);
  ++in_flight().running;
}

void upload_finished() {
  InFlight& uploads = in_flight();
  std::lock_guard lock(uploads.mutex);
  --uploads.running;
  uploads.done.notify_all();
}

// Runs `fn` on a connection of its own, opened for this one call; a file
// that cannot be opened skips it silently.
template <class Fn>
void on_own_connection(const std::filesystem::path& db_path, Fn&& fn) {
  auto db = open_plain_connection(db_path);
  if (db) fn(*db);
}

}  // namespace

void upload_config_backup_task(const QuilmTokens& tokens, const std::string& text,
                               const std::filesystem::path& db_path, std::stop_token stop) {
  std::string access_token = tokens.access_token;
  if (!quilm_token_still_valid(tokens, unix_now_secs())) {
    if (tokens.refresh_token.empty()) {
      on_own_connection(db_path, [](Database& db) { clear_quilm_local_state(db, true); });
      log_debug(kTarget, "Config backup async: refresh token vacío, re-vinculación requerida");
      return;
    }
    auto fresh = refresh_google_tokens(tokens.refresh_token, stop);
    if (!fresh) {
      if (fresh.error() == kRelink) {
        on_own_connection(db_path, [](Database& db) { clear_quilm_local_state(db, true); });
        log_debug(kTarget, "Config backup async: re-vinculación requerida");
      } else {
        log_debug(kTarget, "Config backup: token error: {}", fresh.error());
      }
      return;
    }
    on_own_connection(db_path, [&](Database& db) { save_quilm_tokens(db, *fresh); });
    access_token = fresh->access_token;
  }
  if (auto uploaded = upload_appdata_file(access_token, std::string(kConfigBackupFile), text,
                                          std::move(stop))) {
    log_debug(kTarget, "Config backup async completado");
  } else {
    log_debug(kTarget, "Config backup async falló: {}", uploaded.error());
  }
}

bool start_config_backup_upload(Database& db, const QuilmTokens& tokens) {
  auto backup = export_config_backup(db);
  if (!backup) return false;
  auto text = write_config_backup(*backup, BackupForm::Pretty);
  if (!text) return false;
  upload_started();
  const bool started =
      // The background set's token is signalled by the shutdown.
      spawn_background(
          [tokens, text = std::move(*text), path = db.file_path()](std::stop_token stop) {
            upload_config_backup_task(tokens, text, path, std::move(stop));
            upload_finished();
          });
  if (!started) upload_finished();
  return started;
}

void install_config_backup_upload() { set_config_backup_starter(&start_config_backup_upload); }

bool wait_for_config_backup_uploads(std::chrono::milliseconds timeout) {
  InFlight& uploads = in_flight();
  std::unique_lock lock(uploads.mutex);
  return uploads.done.wait_for(lock, timeout, [&] { return uploads.running == 0; });
}

}  // namespace vk
