// The window with a tray of "Open" and "Exit", for trying the layer on its
// own until the whole shell is built on it.
#include <cstdio>

#include "lib/logging.h"
#include "platform/big_stack.h"
#include "platform/desktop.h"

namespace vk {

int run_window_demo(Dispatcher& dispatcher) {
  // Starts as an error, so the check below reads a failure unless the lambda has stored a table.
  Result<AssetTablePtr> assets = fail("sin construir");
  // The lambda writes to a local by reference and the result is read right after, so this relies
  // on the lambda having finished when run_with_stack returns.
  auto thread = run_with_stack(kBigStackBytes, [&] { assets = build_asset_table(web_assets()); });
  if (!thread) {
    std::fprintf(stderr, "%s: %s\n", std::string(kBigStackThreadError).c_str(), thread.error().c_str());
    return 1;
  }
  if (!assets) {
    std::fprintf(stderr, "%s\n", assets.error().c_str());
    return 1;
  }
  DesktopConfig config;
  config.assets = *assets;
  config.args = {"veltrimak"};
  auto app = DesktopApp::build(std::move(config));
  if (!app) {
    std::fprintf(stderr, "Error crítico al construir Veltrimak: %s\n", app.error().c_str());
    return 1;
  }
  std::shared_ptr<DesktopApp> desktop = *app;
  // A secondary instance runs with empty callbacks: it registers no handle and creates no tray.
  if (desktop->is_secondary()) return desktop->run(dispatcher, {});
  dispatcher.managed.manage<AppHandle>(desktop->handle());
  DesktopCallbacks callbacks;
  // The callbacks hold a bare pointer, which stays valid because the local shared_ptr keeps the
  // app alive until run returns.
  callbacks.on_ready = [d = desktop.get()]() -> Result<void> {
    TrayConfig tray;
    tray.items = {{"tray_open", "Open"}, {"tray_exit", "Exit"}};
    tray.secondary_activate_item = "tray_open";
    // The ids compared here must match those in tray.items; an unmatched id does nothing.
    tray.on_menu = [d](const std::string& id) {
      if (id == "tray_open") d->show_main_window();
      if (id == "tray_exit") d->request_exit(0);
    };
    return d->create_tray(std::move(tray));
  };
  callbacks.on_signal = [d = desktop.get()](int) { d->request_exit(0); };
  int code = desktop->run(dispatcher, std::move(callbacks));
  log_info("zadurivud_ivo::platform", "Ventana de prueba cerrada ({})", code);
  return code;
}

}  // namespace vk
