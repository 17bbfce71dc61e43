// The remote settings panel: nine stored settings in one message, the
// buttons that change them, and what each press writes. The panel always
// shows what is stored; presses on keys other than its own change nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "inbox/telegram_adapter/telegram_adapter.h"
#include "storage/sqlite.h"

namespace vk::telegram {

struct SettingsPanelValues {
  bool ai_enabled = false;
  bool ai_require_confirmation = false;
  bool config_backup_enabled = false;
  bool start_with_os = false;
  std::uint32_t max_workers = 4;
  std::uint32_t debounce_ms = 2000;
  std::uint32_t bandwidth_limit_kbps = 0;
  std::string notification_level = "errors_only";
  std::string language = "es";
};

// A plain decimal that fits 32 bits, "+" allowed before it; anything else,
// a missing key or a failed read gives `fallback`. The caller holds the lock.
std::uint32_t read_u32_setting(Database& db, std::string_view key, std::uint32_t fallback);
// The text as stored; a missing key or a failed read is none.
std::optional<std::string> read_setting_text(Database& db, std::string_view key);

// The nine values as the panel reads them (a boolean is on only for "true").
SettingsPanelValues read_settings_panel(Database& db);
// The MarkdownV2 text and the keyboard of the panel.
std::pair<std::string, InlineKeyboard> settings_panel(const SettingsPanelValues& values);
// Reads the values under connection #2's lock and draws them; the
// confirmation shown is that of the AI configuration in force, the one the
// assistant enforces, not the stored key.
std::pair<std::string, InlineKeyboard> render_settings_panel(BotHost& host);

// The next values the panel's buttons set.
std::string next_notification_level(std::string_view current);
std::string next_language(std::string_view current);

// What the panel turns into when the assistant's confirmation is to be
// switched off: the caution, sent without parse mode, and its two answers,
// `SetSetting` of the key to "false" (switch it off) and to "true" (keep it).
inline constexpr std::string_view kConfirmationCaution =
    "⚠️ Los movimientos, copias, renombrados y borrados que proponga el asistente se harán al "
    "instante, sin confirmación.";
InlineKeyboard confirmation_caution_keyboard();

// What a press writes, from the stored text: the panel shows a toggle on
// only for exactly "true", and its button sets the opposite of what it shows.
bool toggled_setting(const std::optional<std::string>& stored);
// A `SetSetting` value the panel's buttons offer for that key: anything
// else can only be forged and is not stored.
bool is_offered_value(std::string_view key, std::string_view value);
// An unreadable value counts as 4; the sum is held to 1…16.
std::int32_t adjusted_setting(const std::optional<std::string>& stored, std::int32_t step);
// 0 → 100 → 500 → 1000 → 5000 → 0; anything else → 0.
std::uint32_t cycled_bandwidth(const std::optional<std::string>& stored);

bool is_panel_toggle_key(std::string_view key);

// A setting press from the panel: the read and write under connection #2's
// lock, the autostart switched for `start_with_os`, then the panel redrawn
// on `pressed`. The confirmation's presses switch the AI configuration's flag
// instead: on at once, off only through the caution's answer (the toggle
// itself then only shows the caution). A key or value outside the panel's
// changes nothing and draws nothing.
void run_setting_press(const BotDependencies& deps, const CallbackAction& action,
                       const std::optional<MessageRef>& pressed);

}  // namespace vk::telegram
