// A small program on the window layer for the window test: the placeholder
// page, a tray, and commands of its own that report what they were given.
// Every report is one "PROBE …" line on standard output.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "commands/dispatcher.h"
#include "platform/big_stack.h"
#include "platform/desktop.h"
#include "platform/notify.h"
#include "platform/xdg/xdg_desktop.h"

namespace {

// Flushed line by line because standard output is fully buffered when it is a pipe: without the
// flush, a test waiting for a line would see nothing until the buffer filled or the program ended.
void report(const std::string& line) {
  std::fputs(("PROBE " + line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

void add_commands(vk::Dispatcher& dispatcher, std::thread::id main_thread) {
  using vk::Answer;
  using vk::CallContext;
  using vk::Json;
  dispatcher.table.add("get_app_status", vk::RunMode::Sync, [](const CallContext&) -> Answer {
    report("get_app_status");
    return Json({{"probe", "pong"}, {"pid", ::getpid()}}).dump();
  });
  // The id is captured by value from the thread that registered the commands; on_pool is true when
  // this handler runs on any other thread, which is how a test can tell Async from Sync.
  dispatcher.table.add("echo_async", vk::RunMode::Async, [main_thread](const CallContext& call) -> Answer {
    return Json({{"args", call.args}, {"on_pool", std::this_thread::get_id() != main_thread}}).dump();
  });
  dispatcher.table.add("emit", vk::RunMode::Sync, [](const CallContext& call) -> Answer {
    auto handle = call.require<vk::AppHandle>();
    // A call without a name emits the empty name, and one without a payload emits the text null,
    // since a default Json dumps as null.
    handle->emit_event(call.args.value("name", ""), call.args.value("payload", Json()).dump());
    return vk::answer_null();
  });
  dispatcher.table.add("notify", vk::RunMode::Sync, [](const CallContext&) -> Answer {
    auto shown = vk::show_notification("Veltrimak", "Prueba de notificación");
    if (!shown) return vk::fail(shown.error());
    return vk::answer_null();
  });
  dispatcher.table.add("autostart", vk::RunMode::Sync, [](const CallContext& call) -> Answer {
    auto desktop = call.require<vk::DesktopServices>();
    // Sets first and then reads the state back, so the answer is what the desktop service reports
    // and not an echo of the request. A call without "enabled" counts as false and turns autostart
    // off.
    if (auto set = desktop->set_autostart(call.args.value("enabled", false)); !set) return vk::fail(set.error());
    auto now = desktop->autostart_enabled();
    if (!now) return vk::fail(now.error());
    return Json(*now).dump();
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Holds a failure until the lambda replaces it. The lambda writes through a reference and the
  // result is read on the next statement, so run_with_stack has to return only after the work is
  // done.
  vk::Result<vk::AssetTablePtr> assets = vk::fail("sin construir");
  auto thread = vk::run_with_stack(vk::kBigStackBytes,
                                   [&] { assets = vk::build_asset_table(vk::placeholder_assets()); });
  if (!thread || !assets) {
    report("assets failed");
    return 2;
  }
  vk::DesktopConfig config;
  config.assets = *assets;
  config.args.assign(argv, argv + argc);
  config.open_external = [](std::string url) { report("open_external " + url); };
  auto built = vk::DesktopApp::build(std::move(config));
  if (!built) {
    report("build failed: " + built.error());
    return 3;
  }
  // Borrowed from built, which lives until main returns, so the callbacks below may keep the bare
  // pointer.
  vk::DesktopApp* app = built->get();
  vk::Dispatcher dispatcher;
  dispatcher.runtime = std::make_shared<vk::Runtime>(2);
  add_commands(dispatcher, std::this_thread::get_id());
  // A second start stops here with empty callbacks, so it prints the handover line but no ready,
  // exit or returned line.
  if (app->is_secondary()) {
    report("handing over");
    return app->run(dispatcher, {});
  }
  // The emit and autostart commands fetch these two through call.require, so both are registered
  // before run can deliver a call.
  dispatcher.managed.manage<vk::AppHandle>(app->handle());
  dispatcher.managed.manage(vk::make_xdg_desktop_services());

  vk::DesktopCallbacks callbacks;
  bool fail_setup = false;
  for (int i = 1; i < argc; ++i) fail_setup = fail_setup || std::string(argv[i]) == "--fail-setup";
  callbacks.on_ready = [app, fail_setup]() -> vk::Result<void> {
    if (fail_setup) return vk::fail("Error de prueba en el arranque: bandeja no disponible");
    vk::TrayConfig tray;
    tray.items = {{"tray_open", "Open"}, {"tray_exit", "Exit"}};
    tray.secondary_activate_item = "tray_open";
    tray.on_menu = [app](const std::string& id) {
      report("tray " + id);
      if (id == "tray_open") app->show_main_window();
      if (id == "tray_exit") app->request_exit(0);
    };
    auto made = app->create_tray(std::move(tray));
    report(fmt::format("ready automation={} tray={}", app->automation(), made ? "ok" : made.error()));
    // A tray failure is reported in the ready line and also returned, so the start itself learns
    // of it.
    return made;
  };
  callbacks.on_second_instance = [app](std::vector<std::string> args, std::string cwd) {
    report(fmt::format("second_instance args={} cwd={}", vk::Json(args).dump(), cwd));
    app->show_main_window();
  };
  callbacks.on_signal = [app](int signo) {
    report(fmt::format("signal {}", signo));
    app->request_exit(0);
  };
  callbacks.on_exit = [] { report("exit"); };
  int code = app->run(dispatcher, std::move(callbacks));
  dispatcher.runtime->join();
  report(fmt::format("returned {}", code));
  return code;
}
