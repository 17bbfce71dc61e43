// The settings panel's text and keyboard, and the presses on its buttons.
#include "inbox/telegram_adapter/settings_panel.h"

#include <algorithm>
#include <array>
#include <charconv>

#include <fmt/format.h>

#include "inbox/telegram_adapter/handler_support.h"
#include "storage/settings.h"

namespace vk::telegram {

namespace {

// Shows the settings as one message with buttons and carries out the presses on them. Settings are
// stored as text; the readers turn them into values with fallbacks, settings_panel draws those,
// and each setting button carries its serialized action. run_setting_press checks a press against
// the offered keys and values, stores the change and redraws the panel from a fresh read. The
// confirmation flag takes its own path: it is read and written with the help of the assistant's
// engine, and switching it off needs a second press under a caution.
constexpr std::string_view kConfirmationKey = "ai_require_confirmation";
constexpr std::array<std::string_view, 4> kToggleKeys = {"ai_enabled", kConfirmationKey,
                                                         "config_backup_enabled", "start_with_os"};
// Must hold each value next_notification_level can return; a level missing here would give a
// button whose press is dropped.
constexpr std::array<std::string_view, 3> kNotificationLevels = {"errors_only", "silent", "all"};
constexpr std::array<std::string_view, 2> kLanguages = {"es", "en"};
// The caution's two answers: switch the confirmation off, or keep it on.
constexpr std::array<std::string_view, 2> kConfirmationValues = {"false", "true"};
constexpr std::string_view kWorkersKey = "max_workers";
constexpr std::string_view kBandwidthKey = "bandwidth_limit_kbps";
// Must match the fallback read_settings_panel uses for max_workers, or the first step would start
// from another number than the one shown.
constexpr std::int32_t kWorkersFallback = 4;
// 64-bit like the sum in adjusted_setting, because std::clamp needs its three arguments to have
// one type.
constexpr std::int64_t kWorkersMin = 1;
constexpr std::int64_t kWorkersMax = 16;

// ASCII digits after one optional sign ("-" only when `T` is signed), the
// whole within `T`.
template <class T>
std::optional<T> read_decimal(std::string_view text) {
  // For an unsigned type "-5" keeps its sign and fails the digit test. "+7" gives 7, while "7 "
  // and an empty text give nothing.
  std::string_view digits = text;
  const bool minus = !digits.empty() && digits.front() == '-';
  if (!digits.empty() && (digits.front() == '+' || (minus && std::is_signed_v<T>))) digits.remove_prefix(1);
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::string_view number = minus ? text : digits;  // from_chars takes "-" but not "+"
  T value{};
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  // Catches numbers too large for the type, such as 4294967296 for 32 unsigned bits; the digit
  // test lets them through.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::string_view on_off(bool on) { return on ? "✅" : "❌"; }
// A toggle's label names what a press sets.
std::string_view next_switch(bool on) { return on ? "OFF" : "ON"; }

// The action is serialized straight into the button, without the store used for file paths, so its
// text must fit Telegram's 64 bytes of callback data.
InlineButton action_button(std::string label, const CallbackAction& action) {
  return callback_button(std::move(label), serialize_callback_action(action));
}

}  // namespace

std::optional<std::string> read_setting_text(Database& db, std::string_view key) {
  auto stored = get_setting(db, key);
  if (!stored) return std::nullopt;
  return *stored;
}

// Text that is not a number in range counts as missing: "abc", "-1" and "4294967296" each give the
// fallback.
std::uint32_t read_u32_setting(Database& db, std::string_view key, std::uint32_t fallback) {
  const auto text = read_setting_text(db, key);
  if (!text) return fallback;
  return read_decimal<std::uint32_t>(*text).value_or(fallback);
}

SettingsPanelValues read_settings_panel(Database& db) {
  // Only the exact text "true" counts as on; a missing value, "True" or "1" is off.
  auto on = [&](std::string_view key) { return read_setting_text(db, key) == std::optional<std::string>("true"); };
  SettingsPanelValues v;
  v.ai_enabled = on("ai_enabled");
  // render_settings_panel overwrites this value before it draws the panel.
  v.ai_require_confirmation = on("ai_require_confirmation");
  v.config_backup_enabled = on("config_backup_enabled");
  v.start_with_os = on("start_with_os");
  v.max_workers = read_u32_setting(db, kWorkersKey, 4);
  v.debounce_ms = read_u32_setting(db, "debounce_ms", 2000);
  v.bandwidth_limit_kbps = read_u32_setting(db, kBandwidthKey, 0);
  v.notification_level = read_setting_text(db, "notification_level").value_or("errors_only");
  v.language = read_setting_text(db, "language").value_or("es");
  return v;
}

// Runs errors_only, silent, all and back to errors_only. An unknown level goes to "all", so one
// press brings it into the cycle.
std::string next_notification_level(std::string_view current) {
  if (current == "errors_only") return "silent";
  if (current == "all") return "errors_only";
  return "all";
}

// Any other code than "es", known or not, leads back to "es".
std::string next_language(std::string_view current) { return current == "es" ? "en" : "es"; }

// The text is MarkdownV2 but button labels are plain, so the same value is escaped in one and not
// in the other: "errors_only" is written "errors\_only" in the text only. The button that shows
// the number of workers carries "ignore" instead of an action.
std::pair<std::string, InlineKeyboard> settings_panel(const SettingsPanelValues& v) {
  const std::string bandwidth =
      v.bandwidth_limit_kbps == 0 ? std::string("∞") : std::to_string(v.bandwidth_limit_kbps);
  std::string text = fmt::format(
      "⚙️ *Configuración de Veltrimak*\n\n🤖 IA: {}\n🛡 Confirmar acciones IA: {}\n💾 Backup en Drive: {}\n"
      "▶️ Inicio con Windows: {}\n⚡ Workers: {}\n⏱️ Debounce: {}ms\n🌐 Ancho de banda: {}KB/s\n"
      "🔔 Notificaciones: {}\n🌎 Idioma: {}",
      on_off(v.ai_enabled), on_off(v.ai_require_confirmation), on_off(v.config_backup_enabled),
      on_off(v.start_with_os), v.max_workers, v.debounce_ms, escape_markdown_v2(bandwidth),
      escape_markdown_v2(v.notification_level), escape_markdown_v2(v.language));

  const std::string next_language_value = next_language(v.language);
  InlineKeyboard rows{
      {action_button(fmt::format("🤖 IA {}", next_switch(v.ai_enabled)), cb::ToggleSetting{"ai_enabled"}),
       action_button(fmt::format("🛡 Confirmación {}", next_switch(v.ai_require_confirmation)),
                     cb::ToggleSetting{"ai_require_confirmation"})},
      {action_button(fmt::format("💾 Backup {}", next_switch(v.config_backup_enabled)),
                     cb::ToggleSetting{"config_backup_enabled"}),
       action_button(fmt::format("▶️ Auto-inicio {}", next_switch(v.start_with_os)),
                     cb::ToggleSetting{"start_with_os"})},
      {action_button("⚡ Workers -1", cb::AdjustSetting{std::string(kWorkersKey), -1}),
       callback_button(fmt::format("{} workers", v.max_workers), "ignore"),
       action_button("⚡ Workers +1", cb::AdjustSetting{std::string(kWorkersKey), 1})},
      {action_button(v.bandwidth_limit_kbps == 0 ? std::string("🌐 BW: ∞ Sin límite")
                                                 : fmt::format("🌐 BW: {} KB/s", v.bandwidth_limit_kbps),
                     cb::CycleBandwidth{})},
      {action_button(fmt::format("🔔 Notif: {}", v.notification_level),
                     cb::SetSetting{"notification_level", next_notification_level(v.notification_level)})},
      {action_button(fmt::format("🌎 Idioma: {} → {}", v.language, next_language_value),
                     cb::SetSetting{"language", next_language_value})},
      {action_button("❌ Cerrar Panel", cb::Close{})},
  };
  return {std::move(text), std::move(rows)};
}

std::pair<std::string, InlineKeyboard> render_settings_panel(BotHost& host) {
  // Without a database the panel is still drawn, from these default values.
  SettingsPanelValues values;
  if (SharedDbPtr db = host.database()) {
    values = with_db(*db, [](Database& d) { return read_settings_panel(d); });
    // The flag the assistant enforces, not the key beside it.
    AIEnginePtr engine = host.ai_engine();
    // Takes the shared database itself, so it runs after with_db has returned and not inside its
    // callback.
    values.ai_require_confirmation = confirmation_required(engine.get(), *db);
  }
  return settings_panel(values);
}

// Both answers come back as SetSetting on the confirmation key. Cancelling sends "true", which
// keeps the flag on and brings the panel back in place of the caution.
InlineKeyboard confirmation_caution_keyboard() {
  return {{action_button("⚠️ Desactivar confirmaciones",
                         cb::SetSetting{std::string(kConfirmationKey), "false"}),
           action_button("❌ Cancelar", cb::SetSetting{std::string(kConfirmationKey), "true"})}};
}

// Agrees with read_settings_panel: a missing or unknown text counts as off, so the first press
// gives true.
bool toggled_setting(const std::optional<std::string>& stored) {
  return stored != std::optional<std::string>("true");
}

// A key not named here accepts no value at all, so SetSetting cannot write it; the number of
// workers, for one, changes only through AdjustSetting.
bool is_offered_value(std::string_view key, std::string_view value) {
  const auto among = [&](const auto& values) {
    return std::find(values.begin(), values.end(), value) != values.end();
  };
  if (key == "notification_level") return among(kNotificationLevels);
  if (key == "language") return among(kLanguages);
  if (key == kConfirmationKey) return among(kConfirmationValues);
  return false;
}

// Missing or unreadable text starts from the fallback, so a step of 1 gives 5. A stored 16 with a
// step of 1 gives 17, held at 16; a stored 1 with a step of -1 stays at 1.
std::int32_t adjusted_setting(const std::optional<std::string>& stored, std::int32_t step) {
  const std::int32_t current =
      stored ? read_decimal<std::int32_t>(*stored).value_or(kWorkersFallback) : kWorkersFallback;
  // Widened first, since a stored 2147483647 plus 1 would overflow 32 bits.
  const std::int64_t sum = std::int64_t{current} + step;
  return static_cast<std::int32_t>(std::clamp(sum, kWorkersMin, kWorkersMax));
}

// Runs 0, 100, 500, 1000, 5000 and back to 0, where 0 means no limit. A missing or unreadable
// value counts as 0 and gives 100; a number outside the steps, such as 300, gives 0.
std::uint32_t cycled_bandwidth(const std::optional<std::string>& stored) {
  const std::uint32_t current = stored ? read_decimal<std::uint32_t>(*stored).value_or(0) : 0;
  switch (current) {
    case 0: return 100;
    case 100: return 500;
    case 500: return 1000;
    case 1000: return 5000;
    default: return 0;
  }
}

// The confirmation key passes this test as well, but run_setting_press deals with it before the
// test is reached.
bool is_panel_toggle_key(std::string_view key) {
  return std::find(kToggleKeys.begin(), kToggleKeys.end(), key) != kToggleKeys.end();
}

// A press that is not the panel's ends with no write and no redraw. `pressed` may be empty: a
// valid change is then still attempted, but no message is edited.
void run_setting_press(const BotDependencies& deps, const CallbackAction& action,
                       const std::optional<MessageRef>& pressed) {
  // The key and the text to store, or none when the press is not the panel's.
  auto change = [&](Database& db) -> std::optional<std::pair<std::string, std::string>> {
    if (auto* t = std::get_if<cb::ToggleSetting>(&action)) {
      if (!is_panel_toggle_key(t->key)) return std::nullopt;
      return std::pair{t->key, std::string(toggled_setting(read_setting_text(db, t->key)) ? "true" : "false")};
    }
    if (auto* a = std::get_if<cb::AdjustSetting>(&action)) {
      // The range and fallback in adjusted_setting are those of the workers, so no other key may
      // be stepped.
      if (a->key != kWorkersKey) return std::nullopt;
      return std::pair{a->key, std::to_string(adjusted_setting(read_setting_text(db, a->key), a->delta))};
    }
    if (auto* s = std::get_if<cb::SetSetting>(&action)) {
      if (!is_offered_value(s->key, s->value)) return std::nullopt;
      return std::pair{s->key, s->value};
    }
    if (std::holds_alternative<cb::CycleBandwidth>(action))
      return std::pair{std::string(kBandwidthKey),
                       std::to_string(cycled_bandwidth(read_setting_text(db, kBandwidthKey)))};
    return std::nullopt;
  };
  SharedDbPtr db = deps.host->database();
  if (!db) return;
  // Reads the settings again instead of reusing the new value, so a write that failed shows as the
  // old one.
  auto redraw = [&] {
    if (!pressed) return;
    auto [text, keyboard] = render_settings_panel(*deps.host);
    (void)deps.bot->edit_message_text(*pressed, text, ParseMode::MarkdownV2, keyboard);
  };
  // Comes before the general path, where `change` would accept this key and write only the stored
  // setting.
  if (auto* t = std::get_if<cb::ToggleSetting>(&action); t && t->key == kConfirmationKey) {
    // The panel shows the AI configuration's flag: its presses switch that one.
    AIEnginePtr engine = deps.host->ai_engine();
    if (confirmation_required(engine.get(), *db)) {
      // Switching it off asks first, as the desktop does: nothing changes yet.
      if (pressed) {
        (void)deps.bot->edit_message_text(*pressed, std::string(kConfirmationCaution),
                                          ParseMode::None, confirmation_caution_keyboard());
      }
      return;
    }
    (void)set_confirmation_required(engine.get(), *db, true);
    redraw();
    return;
  }
  // Takes the answer to the caution, "false" or "true"; either one redraws the panel over it.
  if (auto* s = std::get_if<cb::SetSetting>(&action); s && s->key == kConfirmationKey) {
    if (!is_offered_value(s->key, s->value)) return;
    (void)set_confirmation_required(deps.host->ai_engine().get(), *db, s->value == "true");
    redraw();
    return;
  }
  // True means that the press was one of the panel's, not that a value was stored: a refused
  // autostart also returns true, so that the panel is redrawn.
  const bool changed = with_db(*db, [&](Database& d) {
    auto write = change(d);
    if (!write) return false;
    // Under the same lock, so two quick presses switch the entry in their
    // order; an entry that stays as it was (another program's file at its
    // place) leaves the setting as it was too, and the panel says so.
    if (write->first == "start_with_os" &&
        !deps.host->set_autostart(write->second == "true"))
      return true;
    (void)set_setting(d, write->first, write->second);  // the redrawn panel shows what is stored
    return true;
  });
  // Waits until with_db has returned, because drawing the panel calls with_db on the host's
  // database again.
  if (changed) redraw();
}

}  // namespace vk::telegram
