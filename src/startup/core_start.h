// The first steps every program of ours takes, in this order: the log filter,
// the database path, logging, the data folders, connection #1, the local key
// and the Google side of the rclone driver's Drive remotes. The desktop program goes on from here; the command-line driver builds
// the command state on top and stops.
#pragma once

#include <cstdio>
#include <filesystem>

#include "commands/app_state.h"
#include "lib/result.h"
#include "storage/db.h"

namespace vk {

struct CoreStart {
  std::filesystem::path db_path;
  Database db1;  // connection #1, still owned by the start-up thread
};

// Fails only when connection #1 cannot be opened, with
// "Error crítico: no se pudo inicializar SQLite: {cause}". `log_out` is where
// log lines go (standard output for the program).
Result<CoreStart> start_core(std::FILE* log_out = stdout);

// AppState around a second connection, a fresh pause flag, `event_tx` and
// `rclone`. Fails with "Error crítico: no se pudo crear segunda conexión
// SQLite: {cause}".
Result<std::shared_ptr<AppState>> build_app_state(const std::filesystem::path& db_path,
                                                  EventSender event_tx, RcloneContext rclone);

}  // namespace vk
