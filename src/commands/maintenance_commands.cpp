#include "commands/maintenance_commands.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "ai_engine/engine.h"
#include "commands/app_state.h"
#include "commands/desktop_services.h"
#include "commands/pool_commands.h"
#include "commands/telegram_commands.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/app_paths.h"
#include "lib/logging.h"
#include "orchestrator/rule_runner.h"
#include "storage/db.h"
#include "storage/maintenance.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";
// How long the reset waits for a part it stops before it goes on without it.
constexpr std::chrono::seconds kPartEndLimit{10};

// The parts that run on what the reset deletes end before it deletes
// anything, with no lock held: the rules' watchers and timers, a running
// Telegram bot (its token goes), and the account link's poller (a cycle
// under way would store the link's tokens again). The poller's work, to be
// begun anew once the reset is done, as a first start runs it.
std::optional<ThreadWork> stop_running_parts(const CallContext& c) {
  const auto deadline = StopClock::now() + kPartEndLimit;
  if (auto runner = c.find<RuleRunner>()) {
    runner->stop_all();
    // Their last removals are stored before the tables are emptied.
    if (!runner->wait_stopped(deadline))
      log_warn(kTarget, "Hard Reset: los watchers no terminaron a tiempo");
  }
  std::optional<ThreadWork> poller;
  if (auto loops = c.find<BackgroundLoops>(); loops && loops->end) {
    poller = loops->end("quilm_poller", deadline);
    (void)loops->end("telegram_poller", deadline);
  }
  // Where the bot is not one of the program's loops (the command-line
  // driver), it is interrupted and waited for.
  if (telegram::interrupt_telegram_bot()) {
    while (telegram::bot_running() && StopClock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return poller;
}

// The AI engine takes the configuration a first start gives it, the stored
// one being gone: the default, with the state it implies.
void reset_ai_engine(AIEngine& engine) {
  const AIConfig before = config_snapshot(engine);
  const AIConfig fresh = normalize_model_id(AIConfig{});
  if (before.provider != fresh.provider || before.model_id != fresh.model_id)
    release_model_for_change(engine);
  configure_engine(engine, fresh);
}

Answer wipe_configuration(const AppState& state, const std::filesystem::path& data) {
  std::error_code ec;
  if (std::filesystem::exists(data / "rclone.conf", ec)) {
    std::filesystem::remove(data / "rclone.conf", ec);
    if (ec) log_error(kTarget, "Error eliminando rclone.conf: {}", ec.message());
  }
  return with_db(*state.db, [&](Database& db) -> Answer {
    if (auto wiped = wipe_all_tables(db); !wiped) {
      return fail(fmt::format("Error limpiando DB: {}", wiped.error()));
    }
    if (auto reopened = open_database(data / "veltrimak.db"); !reopened) {
      return fail(fmt::format("Error reinicializando base de datos: {}", reopened.error()));
    }
    // The program goes on as a first start leaves it, with the pool a new
    // account joins and a new rule targets, not only after a restart.
    ensure_default_jbod(db);
    return answer_null();
  });
}

// The start with the session goes with the settings, as on a first start:
// the entry is removed only when it is the one the program writes.
void stop_starting_with_session(const CallContext& c) {
  auto desktop = c.find<DesktopServices>();
  if (!desktop) return;
  if (auto removed = desktop->set_autostart(false); !removed)
    log_warn(kTarget, "Hard Reset: la entrada de autoarranque no se eliminó: {}", removed.error());
}

Answer hard_reset(const CallContext& c) {
  auto state = c.require<AppState>();
  log_warn(kTarget, "Iniciando Hard Reset...");
  std::optional<ThreadWork> poller = stop_running_parts(c);
  stop_starting_with_session(c);
  Answer answer = wipe_configuration(*state, get_data_dir());
  if (auto engine = c.find<AIEngine>()) reset_ai_engine(*engine);
  if (auto loops = c.find<BackgroundLoops>(); poller && loops && loops->add)
    loops->add("quilm_poller", std::move(*poller));
  if (answer) log_warn(kTarget, "Hard Reset completado con éxito");
  return answer;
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
