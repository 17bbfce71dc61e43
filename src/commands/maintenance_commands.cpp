#include "commands/maintenance_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "commands/app_state.h"
#include "commands/desktop_services.h"
#include "commands/pool_commands.h"
#include "lib/app_paths.h"
#include "lib/logging.h"
#include "lib/owned_thread.h"
#include "orchestrator/rule_runner.h"
#include "storage/db.h"
#include "storage/maintenance.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";
// How long the reset waits for a part it stops before it goes on without it.
constexpr std::chrono::seconds kPartEndLimit{10};

Answer hard_reset(const CallContext& c) {
  auto state = c.require<AppState>();
  log_warn(kTarget, "Iniciando Hard Reset...");
  // The rules' watchers and timers end first, with no lock held; their last
  // removals are stored before the tables are emptied.
  if (auto runner = c.find<RuleRunner>()) {
    runner->stop_all();
    if (!runner->wait_stopped(StopClock::now() + kPartEndLimit))
      log_warn(kTarget, "Hard Reset: los watchers no terminaron a tiempo");
  }
  const auto data = get_data_dir();
  std::error_code ec;
  if (std::filesystem::exists(data / "rclone.conf", ec)) {
    std::filesystem::remove(data / "rclone.conf", ec);
    if (ec) log_error(kTarget, "Error eliminando rclone.conf: {}", ec.message());
  }
  return with_db(*state->db, [&](Database& db) -> Answer {
    if (auto wiped = wipe_all_tables(db); !wiped) {
      return fail(fmt::format("Error limpiando DB: {}", wiped.error()));
    }
    if (auto reopened = open_database(data / "veltrimak.db"); !reopened) {
      return fail(fmt::format("Error reinicializando base de datos: {}", reopened.error()));
    }
    // The program goes on as a first start leaves it, with the pool a new
    // account joins and a new rule targets, not only after a restart.
    ensure_default_jbod(db);
    log_warn(kTarget, "Hard Reset completado con éxito");
    return answer_null();
  });
}

Answer open_in_browser(const CallContext& c) {
  auto url = c.arg<std::string>("url");
  if (!url) return fail(url.error());
  if (auto opened = c.require<DesktopServices>()->open_url(*url); !opened) return fail(opened.error());
  return answer_null();
}

}  // namespace

void register_maintenance_commands(CommandTable& table) {
  table.add("hard_reset", RunMode::Async, hard_reset);
  table.add("open_in_browser", RunMode::Sync, open_in_browser);
}

}  // namespace vk
