/*
 * Brings up logging, the database and the process-wide crypto and Drive sign-in state, then builds
 * the shared command state. `start_core` runs first and returns the database path with its open
 * connection; the caller passes that path to `build_app_state`, which opens another connection to
 * the same file. Failures to open either one come back as errors.
 */
#include "startup/core_start.h"

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "lib/app_paths.h"
#include "lib/logging.h"
#include "quilm/oauth.h"
#include "storage/event_logs.h"

namespace vk {

namespace {
constexpr const char* kTarget = "zadurivud_ivo";
}

Result<CoreStart> start_core(std::FILE* log_out) {
  const std::string filter = log_filter_from_env();
  // Taken before the folder exists: the event log keeps this path.
  const std::filesystem::path db_path = get_data_dir() / "veltrimak.db";
  // The output is chosen before logging is installed, so the first line already goes there.
  if (log_out != stdout) set_log_output(log_out);
  install_logging(filter, event_log_row_writer(db_path));
  log_info(kTarget, "Veltrimak iniciado — sistema de logging activo (stdout + SQLite)");

  // A failure here is only logged; opening the database below decides whether start-up goes on.
  if (auto dirs = ensure_data_dirs(); !dirs) {
    log_error(kTarget, "Error creando directorios de datos: {}", dirs.error());
  }

  auto db1 = open_database(db_path);
  if (!db1) return fail(fmt::format("Error crítico: no se pudo inicializar SQLite: {}", db1.error()));

  // Reached only with the database open, so a failed start leaves the key unset.
  init_crypto(compute_device_id());
  log_info(kTarget, "Sistema de cifrado inicializado con device ID único");
  // The rclone driver renews Drive tokens and writes Drive remotes through
  // the account link's Google client, handed in here.
  set_drive_oauth(google_drive_oauth());
  return CoreStart{db_path, std::move(*db1)};
}

Result<std::shared_ptr<AppState>> build_app_state(const std::filesystem::path& db_path,
                                                  EventSender event_tx, RcloneContext rclone) {
  auto db2 = open_database(db_path);
  if (!db2) {
    return fail(
        fmt::format("Error crítico: no se pudo crear segunda conexión SQLite: {}", db2.error()));
  }
  // `pool_space` is not filled in here; the engine assigns it afterwards.
  auto state = std::make_shared<AppState>();
  state->db = make_shared_db(std::move(*db2));
  state->paused = std::make_shared<PauseFlag>();
  state->event_tx = std::move(event_tx);
  state->rclone = std::move(rclone);
  return state;
}

}  // namespace vk
