// The page bridge inside the window: the `veltrimak` message handler with
// reply, the folder picker and events pushed into the page.
#include <fmt/format.h>

#include "lib/logging.h"
#include "platform/bridge_protocol.h"
#include "platform/desktop_internal.h"

namespace vk {

namespace {

DesktopApp::Impl* self_of(gpointer data) { return static_cast<DesktopApp::Impl*>(data); }

// A page call waiting for its answer; answered on the main thread only.
struct PendingCall {
  // Both references are held because the answer may be given long after the signal handler that
  // received these objects has returned.
  WebKitScriptMessageReply* reply;
  JSCContext* js;

  PendingCall(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), js(JSC_CONTEXT(g_object_ref(c))) {}
  ~PendingCall() {
    g_object_unref(js);
    webkit_script_message_reply_unref(reply);
  }
  PendingCall(const PendingCall&) = delete;
  PendingCall& operator=(const PendingCall&) = delete;

  // The value is built in the calling page's own context. A null value is answered as an error,
  // which rejects the page's promise, so either path settles the call. The reply does not take
  // over `value`, so it is released here.
  void answer(const std::string& reply_json) {
    JSCValue* value = jsc_value_new_from_json(js, reply_json.c_str());
    if (value == nullptr) {
      webkit_script_message_reply_return_error_message(reply, "Respuesta no válida");
      return;
    }
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

using PendingPtr = std::shared_ptr<PendingCall>;

// State of one open dialog: made by `pick_folder`, deleted by `on_folder_response`.
struct FolderPick {
  PendingPtr call;
  GtkFileChooserNative* dialog;
};

void on_folder_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto* pick = static_cast<FolderPick*>(data);
  // Cancelling keeps this text, so the page gets {"ok":true,"value":null}; choosing /srv/docs
  // gives {"ok":true,"value":"/srv/docs"}.
  std::string value = "null";
  if (response == GTK_RESPONSE_ACCEPT) {
    GFile* file = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(dialog));
    char* path = file != nullptr ? g_file_get_path(file) : nullptr;
    // A location with no local path (a remote mount) cannot be synced.
    if (path != nullptr) value = Json(std::string(path)).dump(-1, ' ', false, Json::error_handler_t::replace);
    g_free(path);
    if (file != nullptr) g_object_unref(file);
  }
  // The answer goes out first; then the dialog's creation reference and the pick are dropped,
  // since one response ends the dialog.
  pick->call->answer(reply_value(value));
  g_object_unref(pick->dialog);
  delete pick;
}

// Returns while the dialog is still open, without blocking the main loop; the call is answered
// from the "response" signal.
void pick_folder(DesktopApp::Impl& self, const std::string& title, PendingPtr call) {
  GtkWindow* parent = self.window != nullptr ? GTK_WINDOW(self.window) : nullptr;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? "Seleccionar carpeta" : title.c_str(), parent,
      GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  // GTK opens on "Recent", which lists files only: useless for a folder.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), g_get_home_dir());
  // A native dialog is not owned by its parent window, so the creation reference kept here holds
  // it alive until the response.
  auto* pick = new FolderPick{std::move(call), dialog};
  g_signal_connect(dialog, "response", G_CALLBACK(on_folder_response), pick);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  DesktopApp::Impl* self = self_of(data);
  // Checked for each message against the address the view shows now, so a message arriving while
  // another page is shown runs no command.
  const char* page = self->view != nullptr ? webkit_web_view_get_uri(self->view) : nullptr;
  if (page == nullptr || !is_embedded_uri(page)) {
    log_warn(kDesktopTarget, "Mensaje del puente rechazado: la página no es la interfaz");
    webkit_script_message_reply_return_error_message(reply, "Origen no permitido");
    return TRUE;
  }
  auto call = std::make_shared<PendingCall>(reply, jsc_value_get_context(value));
  char* text = jsc_value_to_json(value, 0);
  // Parsing with exceptions off matters because this runs inside a C signal callback. Bad text
  // gives a discarded value and a null text gives JSON null; neither is an object, so
  // `parse_bridge_message` refuses both.
  Json message = text != nullptr ? Json::parse(text, nullptr, false) : Json();
  g_free(text);
  auto request = parse_bridge_message(std::move(message));
  if (!request) {
    call->answer(reply_error(request.error()));
    return TRUE;
  }
  if (request->kind == BridgeKind::PickFolder) {
    pick_folder(*self, request->title, std::move(call));
    return TRUE;
  }
  // A command may finish after the application is gone, so the callback holds it weakly and then
  // drops the answer.
  std::weak_ptr<DesktopApp::Impl> weak = self->weak_from_this();
  // The slot hands the call over to the main thread, so no pool thread is
  // left holding (and maybe last releasing) the page's reply objects.
  auto slot = std::make_shared<PendingPtr>(std::move(call));
  invoke_for_page(*self->dispatcher, request->cmd, std::move(request->args),
                  [weak, slot](std::string reply_json) {
                    PendingPtr pending = std::move(*slot);
                    auto impl = weak.lock();
                    if (!pending || !impl) return;
                    // A sync command replies on the main thread, so `post` answers it before
                    // `on_message` returns; an async one is queued from its pool thread.
                    impl->post([pending = std::move(pending),
                                reply_json = std::move(reply_json)](DesktopApp::Impl&) {
                      pending->answer(reply_json);
                    });
                  });
  return TRUE;
}

}  // namespace

// The signal detail after `::` must match the registered name. The null world name means the
// default script world, where the page's own scripts run.
void DesktopApp::Impl::connect_bridge() {
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "veltrimak",
                                                                         nullptr);
  g_signal_connect(content, "script-message-with-reply-received::veltrimak",
                   G_CALLBACK(on_message), this);
}

void DesktopApp::Impl::push_event(const std::string& name, const std::string& payload_json) {
  if (hub && !hub->push(name, payload_json)) {
    log_warn(kDesktopTarget, "Evento {} descartado: carga no JSON", name);
  }
  // A refused push above does not return early, because `event_script` checks the payload itself
  // and stops the event here.
  auto script = event_script(name, payload_json);
  if (!script) {
    log_warn(kDesktopTarget, "{}", script.error());
    return;
  }
  post([script = std::move(*script)](Impl& self) {
    // Queued work may run after the view has moved to another address, so the page is checked just
    // before the script runs.
    if (self.view == nullptr) return;
    const char* page = webkit_web_view_get_uri(self.view);
    if (page == nullptr || !is_embedded_uri(page)) return;
    webkit_web_view_evaluate_javascript(self.view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  });
}

}  // namespace vk
