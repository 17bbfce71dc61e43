// The tray icon and its menu (Ayatana AppIndicator over StatusNotifier).
// Without a StatusNotifier host nothing shows, and nothing fails.
#include <fmt/format.h>

#include "lib/logging.h"
#include "platform/desktop_internal.h"

namespace vk {

namespace {

constexpr const char* kItemIdKey = "veltrimak-tray-id";

void on_item_activate(GtkMenuItem* item, gpointer data) {
  auto* self = static_cast<DesktopApp::Impl*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kItemIdKey));
  // The id belongs to the menu item and is only lent to the handler for this call.
  if (id != nullptr && self->tray_config.on_menu) self->tray_config.on_menu(id);
}

}  // namespace

Result<void> DesktopApp::create_tray(TrayConfig tray) {
  Impl& self = *impl_;
  if (!self.on_main_thread()) return fail("La bandeja se crea en el hilo de la ventana");
  if (self.tray != nullptr) return fail("La bandeja ya existe");
  if (tray.items.empty()) return fail("Menú de bandeja vacío");
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return fail("No se pudo crear el menú de la bandeja");
  GtkWidget* secondary = nullptr;
  for (const TrayItem& entry : tray.items) {
    // Plain labels: no mnemonics, no accelerators.
    GtkWidget* item = gtk_menu_item_new_with_label(entry.text.c_str());
    if (item == nullptr) {
      // A new widget has only a floating reference. Sinking it makes that reference ours, so the
      // unref then releases the menu together with the items already added.
      g_object_ref_sink(menu);
      g_object_unref(menu);
      return fail(fmt::format("No se pudo crear el elemento {}", entry.id));
    }
    // Each item owns a copy of its id, freed along with the item, so it does not depend on the
    // TrayItem it came from.
    g_object_set_data_full(G_OBJECT(item), kItemIdKey, g_strdup(entry.id.c_str()), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(on_item_activate), &self);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    // If no id matches, secondary stays null and no target is set; among duplicates the last one
    // wins.
    if (entry.id == tray.secondary_activate_item) secondary = item;
  }
  // Widgets start hidden, so the items must be shown before the menu is handed over.
  gtk_widget_show_all(menu);
  std::string icon = tray.icon_name.empty() ? self.config.icon_name : tray.icon_name;
  AppIndicator* indicator =
      app_indicator_new(tray.id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    g_object_ref_sink(menu);
    g_object_unref(menu);
    return fail("No se pudo crear el icono de la bandeja");
  }
  app_indicator_set_title(indicator, tray.title.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  if (secondary != nullptr) app_indicator_set_secondary_activate_target(indicator, secondary);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // Stored only once nothing can fail any more, so after an error self.tray is still null and the
  // call can be repeated.
  self.tray = indicator;
  self.tray_menu = menu;
  // Moved last because the id, title and icon are read from it above. Clicks arrive through the
  // main loop on this same thread, so none can find the configuration half set.
  self.tray_config = std::move(tray);
  log_debug(kDesktopTarget, "Icono de bandeja creado");
  return {};
}

}  // namespace vk
