// The desktop window layer on GTK 3 and WebKitGTK: the one window "main"
// showing the embedded interface, the page bridge, the tray icon, the
// single-instance hand-over and the application's life from start to exit.
// Nothing outside this module (and the program's main) touches GTK.
//
// Use, on the main thread:
//   auto app = DesktopApp::build(config);          // "Error crítico al construir Veltrimak"
//   dispatcher.managed.manage<AppHandle>(app.value()->handle());
//   int code = app.value()->run(dispatcher, callbacks);   // 0 at once for a second start
//
// Without a session bus the single-instance check cannot run and every start
// runs on its own (GTK's behaviour); with `--automation` (WebKitWebDriver)
// the start never hands over, so a driver always gets its own window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "commands/app_handle.h"
#include "commands/dispatcher.h"
#include "lib/result.h"
#include "platform/assets.h"

namespace vk {

inline constexpr std::string_view kAppId = "com.veltrimak.app";
// Served as veltrimak://app/<path>; the only pages the view shows.
inline constexpr std::string_view kAssetScheme = "veltrimak";
inline constexpr std::string_view kAutomationFlag = "--automation";

struct WindowConfig {
  std::string label = "main";
  std::string title = "Veltrimak";
  int width = 1100;  // inner size, logical pixels
  int height = 750;
  int min_width = 900;
  int min_height = 600;
  bool visible = true;  // shown as soon as it is created
};

struct DesktopConfig {
  std::string app_id = std::string(kAppId);
  WindowConfig window;
  // Theme icon of the window and, unless the tray names its own, the tray.
  std::string icon_name = "folder-remote";
  AssetTablePtr assets;                  // required
  std::string start_path = "/index.html";
  std::vector<std::string> args;         // the command line, program first
  // Every address the view refuses to show (other navigations, new
  // windows) is handed here, on the main thread; the shell checks and
  // opens it. Unset: refused and only logged.
  std::function<void(std::string url)> open_external;
  // The name WebKitWebDriver must ask for as `browserName`.
  std::string automation_name = "veltrimak";
};

struct DesktopCallbacks {
  // Once, on the main thread, right after the window "main" exists (the
  // setup step). An error is written to standard error and ends the
  // program with status 1.
  std::function<Result<void>()> on_ready;
  // A later start handed over its arguments (program first) and working
  // folder. Unset: `show_main_window`.
  std::function<void(std::vector<std::string> args, std::string cwd)> on_second_instance;
  // The final exit event, on the main thread, before `run` returns.
  std::function<void()> on_exit;
  // SIGTERM, SIGINT or SIGHUP arrived (delivered on the main thread).
  // Unset: those signals keep their default action.
  std::function<void(int signal_number)> on_signal;
};

struct TrayItem {
  std::string id;
  std::string text;
};

struct TrayConfig {
  std::string id = "veltrimak";
  std::string title = "Veltrimak";  // hosts that show a tooltip show this
  std::string icon_name;            // empty: DesktopConfig::icon_name
  std::vector<TrayItem> items;      // the menu, in order
  // The item a secondary activation (middle click) triggers: AppIndicator
  // reports no left clicks, so this stands in for the icon's click.
  std::string secondary_activate_item;
  std::function<void(const std::string& item_id)> on_menu;  // main thread
};

class DesktopApp {
 public:
  // GTK, the web context and the single-instance registration. The error
  // is the cause (no display, a failed registration).
  static Result<std::shared_ptr<DesktopApp>> build(DesktopConfig config);
  ~DesktopApp();
  DesktopApp(const DesktopApp&) = delete;
  DesktopApp& operator=(const DesktopApp&) = delete;

  // Another instance runs: `run` hands this start's arguments to it and
  // returns its answer (0).
  bool is_secondary() const;
  bool automation() const;

  // Emits events, asks for exit.
  std::shared_ptr<AppHandle> handle();

  // The event loop, until an exit is asked for; the exit status. The
  // dispatcher serves the page for the whole run.
  int run(const Dispatcher& dispatcher, DesktopCallbacks callbacks);

  // Any thread. Shows the window "main" and gives it the focus; nothing
  // when it does not exist yet.
  void show_main_window();
  // Any thread. Ends the event loop; `run` returns `code`.
  void request_exit(int code);
  // Any thread. Hands event `name` (payload: compact JSON) to the page and
  // to the test bridge's pollers.
  void emit_event(std::string_view name, std::string payload_json);

  // Main thread, once the loop runs (from `on_ready`). Any failure to make
  // the menu or the icon is the error.
  Result<void> create_tray(TrayConfig tray);

  struct Impl;

 private:
  explicit DesktopApp(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The window on the placeholder or built interface, a tray with "Open" and
// "Exit", until "Exit": for trying the window before the whole shell exists.
int run_window_demo(Dispatcher& dispatcher);

}  // namespace vk
