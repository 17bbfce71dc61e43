/*
 * Shows desktop notifications through libnotify, one call at a time, starting the library on first
 * use and turning a refusal into an error that carries its cause.
 */
#include "platform/notify.h"

#include <libnotify/notify.h>

#include <mutex>

#include <fmt/format.h>

namespace vk {

namespace {

std::mutex notify_mutex;  // libnotify keeps process-wide state

}  // namespace

Result<void> show_notification(const std::string& title, const std::string& body) {
  std::lock_guard lock(notify_mutex);
  if (!notify_is_initted() && !notify_init("Veltrimak")) {
    return fail("No se pudo iniciar libnotify");
  }
  NotifyNotification* note = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  GError* error = nullptr;
  bool shown = notify_notification_show(note, &error);
  g_object_unref(note);
  if (!shown) {
    // The message belongs to the GError, so it is copied before the error is freed.
    std::string cause = error != nullptr ? error->message : "sin detalle";
    if (error != nullptr) g_error_free(error);
    return fail(fmt::format("Notificación no mostrada: {}", cause));
  }
  return {};
}

}  // namespace vk
