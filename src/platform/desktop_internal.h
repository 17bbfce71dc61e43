// Shared by the .cpp files of the window layer (never included elsewhere):
// the application's state and the hop onto the main thread.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/desktop.h"
#include "platform/event_hub.h"
#include "platform/test_bridge.h"

namespace vk {

inline constexpr std::string_view kDesktopTarget = "zadurivud_ivo::platform";

struct DesktopApp::Impl : std::enable_shared_from_this<DesktopApp::Impl> {
  DesktopConfig config;
  bool automation = false;
  std::thread::id main_thread;

  GtkApplication* app = nullptr;
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  AppIndicator* tray = nullptr;
  GtkWidget* tray_menu = nullptr;
  TrayConfig tray_config;

  const Dispatcher* dispatcher = nullptr;
  DesktopCallbacks callbacks;
  bool started = false;  // the first command line has made the window
  int exit_code = 0;

  EventHubPtr hub;  // only while the test bridge runs
  std::unique_ptr<TestBridge> test_bridge;

  ~Impl();

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }

  // Runs `work` on the main thread: at once when already there, else from
  // the loop. Dropped when the application is gone by then.
  void post(std::function<void(Impl&)> work);

  // web_view.cpp
  void setup_context();
  WebKitWebView* make_view(bool controlled_by_automation);
  void load_start_page();
  void refuse_navigation(const std::string& uri);

  // bridge_gtk.cpp
  void connect_bridge();
  void push_event(const std::string& name, const std::string& payload_json);

  // desktop_app.cpp
  void create_window();
  void start_test_bridge();
  void show_window();
  void quit(int code);
};

}  // namespace vk
