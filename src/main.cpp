// The program: start-up in its fixed order, the window application, the
// setup step that starts every long-running task, and the shutdown that marks
// unfinished uploads as interrupted.
#include <sys/stat.h>

#include <cstdio>
#include <thread>

#include "ai_engine/file_index.h"
#include "commands/app_state.h"
#include "commands/maintenance_commands.h"
#include "commands/pool_commands.h"
#include "commands/registry.h"
#include "commands/settings_commands.h"
#include "lib/logging.h"
#include "network/network.h"
#include "orchestrator/orchestrator.h"
#include "platform/big_stack.h"
#include "platform/desktop.h"
#include "queue/queue.h"
#include "quilm/backup.h"
#include "startup/core_start.h"
#include "startup/rule_runner_impl.h"
#include "startup/startup_checks.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {
namespace {

constexpr const char* kTarget = "zadurivud_ivo";

[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::uint32_t stored_number(Database& db, const char* key, std::uint32_t fallback) {
  auto value = get_setting(db, key);
  if (!value || !*value) return fallback;
  return parse_unsigned_setting(**value).value_or(fallback);
}

int run(int argc, char** argv) {
  auto core = start_core();
  if (!core) fatal(core.error());
  Database& startup_db = core->db1;
  run_startup_checks(startup_db);

  const std::uint32_t max_workers = stored_number(startup_db, "max_workers", 4);
  const std::uint32_t kbps = stored_number(startup_db, "bandwidth_limit_kbps", 0);
  const std::string bandwidth = kbps == 0 ? "" : std::to_string(kbps) + "k";
  std::vector<SyncRule> enabled_rules;
  for (SyncRule& rule : load_sync_rules(startup_db).value_or(std::vector<SyncRule>{})) {
    if (rule.enabled) enabled_rules.push_back(std::move(rule));
  }

  SharedDbPtr db1 = make_shared_db(std::move(core->db1));
  auto queue = make_task_queue(core->db_path);
  auto events = std::make_shared<EventChannel>(kEventChannelSlots);
  auto state = build_app_state(core->db_path, events);
  if (!state) fatal(state.error());
  // The AI engine is built here, on connection #1, once that subsystem exists.
  auto orchestrator = std::make_shared<Orchestrator>(queue, db1);
  orchestrator->auto_index = [](SharedDb& db, const std::string& rule_id,
                                const OrchestratorEvent& event) { auto_index(db, rule_id, event); };
  auto monitor = make_network_monitor();
  auto runner = std::make_shared<LiveRuleRunner>(events);

  AssetTablePtr assets;
  auto built_assets = run_with_stack(8u << 20, [&] {
    auto table = build_asset_table(web_assets());
    if (table) assets = *table;
  });
  if (!built_assets) fatal("unable to create thread with 8MiB stack");
  if (!assets) fatal("Error crítico al construir Veltrimak: recursos de la interfaz ilegibles");

  DesktopConfig config;
  config.assets = assets;
  config.args.assign(argv, argv + argc);
  // Links the page would open elsewhere go to the browser, checked.
  config.open_external = [](std::string url) {
    if (auto opened = open_url_in_browser(url); !opened) log_warn(kTarget, "{}", opened.error());
  };
  auto app = DesktopApp::build(std::move(config));
  if (!app) fatal("Error crítico al construir Veltrimak: " + app.error());
  std::shared_ptr<DesktopApp> desktop = *app;

  Dispatcher dispatcher;
  dispatcher.runtime = std::make_shared<Runtime>();
  dispatcher.managed.manage(*state);
  dispatcher.managed.manage(queue);
  dispatcher.managed.manage(monitor);
  dispatcher.managed.manage<RuleRunner>(runner);
  dispatcher.managed.manage<AppHandle>(desktop->handle());
  register_all_commands(dispatcher.table);

  std::vector<std::jthread> loops;
  DesktopCallbacks callbacks;
  callbacks.on_ready = [&]() -> Result<void> {
    log_info(kTarget, "GTK setup — arrancando motor de sincronización");
    TrayConfig tray;
    tray.items = {{"tray_open", "Open"}, {"tray_exit", "Exit"}};
    tray.secondary_activate_item = "tray_open";
    tray.on_menu = [desktop](const std::string& id) {
      if (id == "tray_open") desktop->show_main_window();
      if (id == "tray_exit") desktop->request_exit(0);
    };
    if (auto created = desktop->create_tray(std::move(tray)); !created) return created;

    with_db(*db1, [](Database& db) {
      ensure_default_jbod(db);
      // Rows a crash left running go back to the queue with the stored ones.
      (void)reclaim_crashed_tasks(db);
    });
    loops.emplace_back([queue, max_workers, bandwidth] {
      run_queue_workers(queue, WorkerOptions{max_workers, bandwidth});
    });
    log_info(kTarget, "Workers activos ({} workers)", max_workers);
    with_db(*db1, [&](Database& db) { (void)requeue_stored_tasks(*queue, db); });
    loops.emplace_back([orchestrator, events, db1] {
      run_orchestrator(*orchestrator, *events, make_rule_lookup(db1));
    });
    log_info(kTarget, "Orchestrator activo — esperando eventos");
    const std::uint32_t timers = runner->start_initial(enabled_rules);
    log_info(kTarget, "{} reglas activas procesadas", enabled_rules.size());
    if (timers != 0) log_info(kTarget, "{} schedulers de intervalo arrancados", timers);
    loops.emplace_back([monitor] { network_monitor_task(monitor); });
    // Configuration changes from here on also refresh the backup in the
    // linked account.
    install_config_backup_upload();
    // The account-link poller and the AI engine's idle unload start here once
    // those subsystems exist.
    log_info(kTarget, "=== Veltrimak operativo ===");
    return {};
  };
  callbacks.on_exit = [db1] {
    log_info(kTarget, "Cierre detectado — ejecutando graceful shutdown");
    with_db(*db1, [](Database& db) {
      if (auto marked = mark_tasks_interrupted(db); !marked) {
        log_error(kTarget, "Error marcando tareas interrumpidas: {}", marked.error());
      }
    });
    log_info(kTarget, "Graceful shutdown completado");
  };
  // Logout and `kill` take the same road as the tray's Exit.
  callbacks.on_signal = [desktop](int) { desktop->request_exit(0); };

  const int code = desktop->run(dispatcher, std::move(callbacks));
  std::fflush(stdout);
  // The loops block on their channels and timers; the process ends here.
  std::_Exit(code);
}

}  // namespace
}  // namespace vk

int main(int argc, char** argv) {
  umask(077);
  return vk::run(argc, argv);
}
