// The application's life: building it, the single-instance hand-over, the
// window "main", signals, and the exit.
#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "lib/app_paths.h"
#include "lib/logging.h"
#include "platform/desktop_internal.h"

namespace vk {

namespace {

// What commands reach of the window layer. It holds the application
// weakly: a command finishing on a pool thread after the end finds nothing.
class DesktopHandle final : public AppHandle {
 public:
  explicit DesktopHandle(std::weak_ptr<DesktopApp::Impl> impl) : impl_(std::move(impl)) {}

  // No hop is needed here: `push_event` posts the part that touches the view itself.
  void emit_event(std::string_view name, std::string payload_json) override {
    if (auto impl = impl_.lock()) impl->push_event(std::string(name), payload_json);
  }
  // `quit` writes `exit_code` and stops the GApplication, so it is posted to the main thread.
  void request_exit(int code) override {
    if (auto impl = impl_.lock()) {
      impl->post([code](DesktopApp::Impl& self) { self.quit(code); });
    }
  }

 private:
  std::weak_ptr<DesktopApp::Impl> impl_;
};

// One piece of work on its way to the main loop; the weak pointer lets it expire with the
// application.
struct Posted {
  std::weak_ptr<DesktopApp::Impl> impl;
  std::function<void(DesktopApp::Impl&)> work;
};

// The locked pointer keeps the application alive for the whole of `work`. Removing the source
// makes it run once.
gboolean run_posted(gpointer data) {
  auto* posted = static_cast<Posted*>(data);
  if (auto impl = posted->impl.lock()) posted->work(*impl);
  return G_SOURCE_REMOVE;
}

// The source's destroy notify, called on removal, so the work is freed whether or not it ran.
void free_posted(gpointer data) { delete static_cast<Posted*>(data); }

DesktopApp::Impl* self_of(gpointer data) { return static_cast<DesktopApp::Impl*>(data); }

gboolean on_delete(GtkWidget* window, GdkEvent*, gpointer) {
  // Closing only hides: the process lives on in the tray.
  gtk_widget_hide(window);
  // TRUE stops GTK's default handler, which would destroy the window and leave `window` dangling
  // for a later `show_window`.
  return TRUE;
}

// GLib calls this from the main loop and not in signal context, so logging and arbitrary callbacks
// are allowed. Continuing keeps the source for the next signal.
gboolean on_unix_signal(gpointer data) {
  auto* pair = static_cast<std::pair<DesktopApp::Impl*, int>*>(data);
  log_debug(kDesktopTarget, "Señal {} recibida", pair->second);
  if (pair->first->callbacks.on_signal) pair->first->callbacks.on_signal(pair->second);
  return G_SOURCE_CONTINUE;
}

void on_startup(GApplication*, gpointer data) { self_of(data)->setup_context(); }

// Installing a source replaces the signal's default action, so `run` calls this only when
// `on_signal` is set. Each pair belongs to its source and is deleted with it.
void install_signal_handlers(DesktopApp::Impl* self) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    auto* pair = new std::pair<DesktopApp::Impl*, int>(self, signo);
    g_unix_signal_add_full(G_PRIORITY_DEFAULT, signo, on_unix_signal, pair, [](gpointer p) {
      delete static_cast<std::pair<DesktopApp::Impl*, int>*>(p);
    });
  }
}

std::vector<std::string> arguments_of(GApplicationCommandLine* command_line) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

// The first call is this process's own command line and does the set-up; later ones were forwarded
// by other starts. The returned 0 becomes the exit status of the start that sent the arguments.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  DesktopApp::Impl* self = self_of(data);
  if (!self->started) {
    self->started = true;
    self->create_window();
    self->start_test_bridge();
    if (self->callbacks.on_ready) {
      if (auto ready = self->callbacks.on_ready(); !ready) {
        std::fprintf(stderr, "%s\n", ready.error().c_str());
        // The status travels through `exit_code`, which `run` returns, so the 0 below does not
        // hide the failure.
        self->quit(1);
      }
    }
    return 0;
  }
  std::vector<std::string> args = arguments_of(command_line);
  const gchar* cwd = g_application_command_line_get_cwd(command_line);
  log_debug(kDesktopTarget, "Segunda instancia: argumentos recibidos");
  if (self->callbacks.on_second_instance) {
    self->callbacks.on_second_instance(std::move(args), cwd != nullptr ? cwd : "");
  } else {
    self->show_window();
  }
  return 0;
}

// `on_exit` runs while the test bridge still exists; the bridge is stopped only afterwards.
void on_shutdown(GApplication*, gpointer data) {
  DesktopApp::Impl* self = self_of(data);
  if (self->callbacks.on_exit) self->callbacks.on_exit();
  self->test_bridge.reset();
}

}  // namespace

// Each pointer may still be null, as when `build` fails before GTK starts. The bridge goes first
// and the application last.
DesktopApp::Impl::~Impl() {
  test_bridge.reset();
  if (tray != nullptr) g_object_unref(tray);
  if (content != nullptr) g_object_unref(content);
  if (context != nullptr) g_object_unref(context);
  if (app != nullptr) g_object_unref(app);
}

// On the main thread the work is finished when this returns, so callers there must be ready for it
// to run at once. From other threads it is queued at default priority, above GLib's usual idle
// priority, and equal priorities keep their order.
void DesktopApp::Impl::post(std::function<void(Impl&)> work) {
  if (on_main_thread()) {
    work(*this);
    return;
  }
  auto* posted = new Posted{weak_from_this(), std::move(work)};
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, posted, free_posted);
}

void DesktopApp::Impl::create_window() {
  const WindowConfig& wc = config.window;
  window = gtk_application_window_new(app);
  gtk_widget_set_name(window, wc.label.c_str());
  gtk_window_set_title(GTK_WINDOW(window), wc.title.c_str());
  gtk_window_set_icon_name(GTK_WINDOW(window), config.icon_name.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), wc.width, wc.height);
  GdkGeometry hints{};
  hints.min_width = wc.min_width;
  hints.min_height = wc.min_height;
  // With the defaults the window opens at 1100×750 and cannot be dragged below 900×600.
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), nullptr);
  // Under WebDriver the view is made when the driver's session asks for it.
  if (!automation) {
    view = make_view(false);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    load_start_page();
  }
  // Comes after the view is added, because show_all reveals only the children present at that
  // moment.
  if (wc.visible) gtk_widget_show_all(window);
}

// A failure here is logged and the application goes on without the bridge; no configured address
// means there is nothing to start.
void DesktopApp::Impl::start_test_bridge() {
  auto address = test_bridge_address_from_env();
  if (!address) {
    log_error(kDesktopTarget, "Puente de pruebas no iniciado: {}", address.error());
    return;
  }
  if (!address->has_value()) return;
  // Made before the bridge, which takes a share of it, and reset if the start fails so that
  // `push_event` skips it again.
  hub = std::make_shared<EventHub>();
  auto bridge = TestBridge::start(TestBridgeOptions{
      .address = **address,
      .assets = config.assets,
      .dispatcher = dispatcher,
      .events = hub,
      .token_file = get_data_dir() / std::string(kTestBridgeTokenFile),
      .post_to_main =
          [weak = weak_from_this()](std::function<void()> call) {
            // The bridge keeps this callback and the application owns the bridge, so a strong
            // pointer here would form a cycle and neither would be freed.
            if (auto self = weak.lock()) self->post([call = std::move(call)](Impl&) { call(); });
          },
  });
  if (!bridge) {
    log_error(kDesktopTarget, "Puente de pruebas no iniciado: {}", bridge.error());
    hub.reset();
    return;
  }
  test_bridge = std::move(*bridge);
}

// Presenting also shows a window that closing has hidden.
void DesktopApp::Impl::show_window() {
  if (window == nullptr) return;
  gtk_window_present(GTK_WINDOW(window));
}

void DesktopApp::Impl::quit(int code) {
  // Set before the loop is told to stop, because `run` reads it once the loop has ended.
  exit_code = code;
  if (app != nullptr) g_application_quit(G_APPLICATION(app));
}

DesktopApp::DesktopApp(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

DesktopApp::~DesktopApp() = default;

Result<std::shared_ptr<DesktopApp>> DesktopApp::build(DesktopConfig config) {
  if (!config.assets) return fail("Sin tabla de recursos de la interfaz");
  auto impl = std::make_shared<Impl>();
  // Every later `post` compares against this thread, so `build` must be called on the thread that
  // will call `run`.
  impl->main_thread = std::this_thread::get_id();
  // Read before `config` is moved and before the flags are computed, since both steps below depend
  // on that order.
  for (const std::string& arg : config.args) {
    if (arg == kAutomationFlag) impl->automation = true;
  }
  impl->config = std::move(config);
  // Unlike gtk_init, this variant reports a missing display instead of ending the process.
  if (!gtk_init_check(nullptr, nullptr)) {
    return fail("no se pudo abrir la pantalla (GTK sin DISPLAY utilizable)");
  }
  // A WebDriver run never hands over: its driver is waiting for a window
  // of its own.
  auto flags = static_cast<GApplicationFlags>(
      G_APPLICATION_HANDLES_COMMAND_LINE | (impl->automation ? G_APPLICATION_NON_UNIQUE : 0));
  if (!g_application_id_is_valid(impl->config.app_id.c_str())) {
    return fail(fmt::format("Identificador de aplicación no válido: {}", impl->config.app_id));
  }
  impl->app = gtk_application_new(impl->config.app_id.c_str(), flags);
  // Connected before registering, because "startup" is emitted during it and would otherwise pass
  // unheard.
  g_signal_connect(impl->app, "startup", G_CALLBACK(on_startup), impl.get());
  g_signal_connect(impl->app, "command-line", G_CALLBACK(on_command_line), impl.get());
  g_signal_connect(impl->app, "shutdown", G_CALLBACK(on_shutdown), impl.get());
  // Registering decides primary or second start; the primary's "startup"
  // (the web context) runs inside it. Without a session bus this succeeds
  // and the start simply runs on its own.
  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(impl->app), nullptr, &error)) {
    std::string cause = error != nullptr ? error->message : "registro fallido";
    if (error != nullptr) g_error_free(error);
    return fail(fmt::format("instancia única: {}", cause));
  }
  // The constructor is private, out of reach of make_shared, hence the plain `new`.
  return std::shared_ptr<DesktopApp>(new DesktopApp(std::move(impl)));
}

bool DesktopApp::is_secondary() const { return g_application_get_is_remote(G_APPLICATION(impl_->app)); }

bool DesktopApp::automation() const { return impl_->automation; }

std::shared_ptr<AppHandle> DesktopApp::handle() {
  return std::make_shared<DesktopHandle>(impl_);
}

int DesktopApp::run(const Dispatcher& dispatcher, DesktopCallbacks callbacks) {
  Impl& self = *impl_;
  self.dispatcher = &dispatcher;
  self.callbacks = std::move(callbacks);
  std::vector<std::string> args = self.config.args;
  if (args.empty()) args.push_back("veltrimak");
  std::vector<char*> argv;
  // These pointers refer to the strings in `args`, which must not change or go away before the
  // loop returns. The closing null is not counted: one argument gives argc 1 and two entries.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  bool secondary = is_secondary();
  if (!secondary) {
    // Kept alive while only the tray shows it.
    g_application_hold(G_APPLICATION(self.app));
    if (self.callbacks.on_signal) install_signal_handlers(&self);
  }
  int status = g_application_run(G_APPLICATION(self.app), static_cast<int>(args.size()), argv.data());
  // A second start returns the status the first one answered with; its own `exit_code` was never
  // set.
  if (secondary) return status;
  return self.exit_code;
}

void DesktopApp::show_main_window() {
  impl_->post([](Impl& self) { self.show_window(); });
}

void DesktopApp::request_exit(int code) {
  impl_->post([code](Impl& self) { self.quit(code); });
}

void DesktopApp::emit_event(std::string_view name, std::string payload_json) {
  impl_->push_event(std::string(name), payload_json);
}

}  // namespace vk
