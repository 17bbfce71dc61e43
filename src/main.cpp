// The program: the engine's start-up, the window application, the setup
// step that starts the engine once the window exists, and the ordered
// shutdown when the application exits.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "commands/registry.h"
#include "commands/telegram_commands.h"
#include "lib/logging.h"
#include "platform/big_stack.h"
#include "platform/desktop.h"
#include "platform/xdg/xdg_desktop.h"
#include "startup/engine.h"

namespace vk {
namespace {

constexpr const char* kTarget = "zadurivud_ivo";

// Only before the window's loop runs: nothing of ours is running yet.
[[noreturn]] void fatal(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

int run(int argc, char** argv) {
  auto opened = Engine::open();
  if (!opened) fatal(opened.error());
  std::unique_ptr<Engine> engine = std::move(*opened);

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
  auto desktop_services = make_xdg_desktop_services();
  config.open_external = [desktop_services](std::string url) {
    if (auto opened = desktop_services->open_url(url); !opened) log_warn(kTarget, "{}", opened.error());
  };
  auto app = DesktopApp::build(std::move(config));
  if (!app) fatal("Error crítico al construir Veltrimak: " + app.error());
  std::shared_ptr<DesktopApp> desktop = *app;

  Dispatcher dispatcher;
  dispatcher.runtime = engine->runtime();
  dispatcher.managed.manage(engine->app_state());
  dispatcher.managed.manage(engine->ai_engine());
  dispatcher.managed.manage(engine->queue());
  dispatcher.managed.manage(engine->monitor());
  dispatcher.managed.manage<RuleRunner>(engine->rule_runner());
  dispatcher.managed.manage<AppHandle>(desktop->handle());
  dispatcher.managed.manage(desktop_services);
  // The Telegram poller runs as one of the engine's loops; the factory reset
  // ends it, and begins the account link's poller anew.
  BackgroundLoops loops;
  loops.add = [e = engine.get()](std::string name, ThreadWork loop) {
    e->add_loop(std::move(name), std::move(loop));
  };
  loops.end = [e = engine.get()](std::string_view name, StopClock::time_point deadline) {
    return e->end_loop(name, deadline);
  };
  dispatcher.managed.manage(std::make_shared<BackgroundLoops>(std::move(loops)));
  register_all_commands(dispatcher.table);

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
    engine->start();
    return {};
  };
  callbacks.on_exit = [&engine] { engine->stop(); };
  // Logout and `kill` take the same road as the tray's Exit.
  callbacks.on_signal = [desktop](int) { desktop->request_exit(0); };

  const int code = desktop->run(dispatcher, std::move(callbacks));
  std::fflush(stdout);
  return code;
}

}  // namespace
}  // namespace vk

int main(int argc, char** argv) {
  umask(077);
  return vk::run(argc, argv);
}
