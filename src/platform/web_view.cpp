// The web context and the view: the embedded scheme, what the view may
// show, and WebDriver control behind --automation.

#include <fmt/format.h>

#include "lib/logging.h"
#include "lib/own_folders.h"
#include "platform/bridge_protocol.h"
#include "platform/desktop_internal.h"

namespace vk {

namespace {

DesktopApp::Impl* self_of(gpointer data) { return static_cast<DesktopApp::Impl*>(data); }

void finish_not_found(WebKitURISchemeRequest* request, const char* uri) {
  GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s: recurso no incluido", uri);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

void serve_embedded(WebKitURISchemeRequest* request, gpointer data) {
  DesktopApp::Impl* self = self_of(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const Asset* asset = nullptr;
  if (is_embedded_uri(uri)) {
    std::string_view rest = std::string_view(uri).substr(std::string_view("veltrimak://app").size());
    asset = self->config.assets->find(asset_path_of(rest));
  }
  if (asset == nullptr) {
    finish_not_found(request, uri);
    return;
  }
  // The table lives as long as the application, so the bytes are lent.
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // Once headers are given they replace the type set above, and with
  // "nosniff" a style sheet without its type is dropped: name it again.
  soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", std::string(kAssetCsp).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::string request_uri(WebKitNavigationAction* action) {
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  return uri != nullptr ? uri : "";
}

gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                       WebKitPolicyDecisionType type, gpointer data) {
  DesktopApp::Impl* self = self_of(data);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION:
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      std::string uri = request_uri(webkit_navigation_policy_decision_get_navigation_action(navigation));
      bool same_view = type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION;
      // about:blank is where a WebDriver session starts; it can reach nothing.
      if (same_view && (is_embedded_uri(uri) || uri == "about:blank")) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
        if (!is_embedded_uri(uri)) self->refuse_navigation(uri);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      // Nothing is downloaded: only what the view can show is let through.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    default:
      return FALSE;
  }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  // window.open(): never a second view; the address goes to the opener.
  std::string uri = request_uri(action);
  if (!uri.empty() && !is_embedded_uri(uri)) self_of(data)->refuse_navigation(uri);
  return nullptr;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer data) {
  DesktopApp::Impl* self = self_of(data);
  if (self->view != nullptr || self->window == nullptr) return nullptr;
  self->view = self->make_view(true);
  gtk_container_add(GTK_CONTAINER(self->window), GTK_WIDGET(self->view));
  gtk_widget_show_all(self->window);
  self->load_start_page();
  return self->view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  DesktopApp::Impl* self = self_of(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->config.automation_name.c_str());
  webkit_application_info_set_version(info, 0, 1, 0);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
  log_info(kDesktopTarget, "Sesión de automatización iniciada");
}

}  // namespace

void DesktopApp::Impl::setup_context() {
  // Local storage and caches under the application id, apart from any
  // other WebKit program of the user: the folders GLib names, as the engine
  // computes them, so that no rule ever syncs them.
  const std::string data = web_view_data_dir().string();
  const std::string cache = web_view_cache_dir().string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_embedded, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  content = webkit_user_content_manager_new();
  connect_bridge();
}

WebKitWebView* DesktopApp::Impl::make_view(bool controlled_by_automation) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // Let window.open reach "create", which hands the address to the opener.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, TRUE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, log_enabled(LogLevel::Debug));
  auto* made = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", controlled_by_automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  g_signal_connect(made, "decide-policy", G_CALLBACK(decide_policy), this);
  g_signal_connect(made, "create", G_CALLBACK(on_create), this);
  return made;
}

void DesktopApp::Impl::load_start_page() {
  if (view == nullptr) return;
  webkit_web_view_load_uri(view, embedded_uri(config.start_path).c_str());
}

void DesktopApp::Impl::refuse_navigation(const std::string& uri) {
  if (uri.empty()) return;
  if (!config.open_external) {
    log_warn(kDesktopTarget, "Navegación rechazada: {}", uri);
    return;
  }
  config.open_external(uri);
}

}  // namespace vk
