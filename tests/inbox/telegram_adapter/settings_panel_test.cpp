/*
 * Covers the settings panel below the bot's handlers: what it shows for the stored settings, and
 * which value a press would lead to. Panel tests write raw strings to a database of their own,
 * read them through read_settings_panel and compare the resulting text and buttons. The functions
 * that compute the next value take the stored string directly, where an absent value stands for a
 * key never written. Unreadable stored values fall back to defaults instead of failing, and much
 * of the data here probes that.
 */
#include "inbox/telegram_adapter/settings_panel.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "crypto/crypto.h"
#include "inbox/telegram_adapter/keyboard_labels.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace vk::telegram {
namespace {

namespace fs = std::filesystem;

// Each test gets a new database in a temporary folder, so a key that a test did not store is
// absent.
class SettingsPanel : public testing::Test {
 protected:
  void SetUp() override {
    init_crypto(std::string(64, 'a'));
    std::string pattern = (fs::temp_directory_path() / "vk_panel_XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in place, which is why it is given the string's
    // own buffer.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto opened = open_database(dir_ / "veltrimak.db");
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db_.emplace(std::move(*opened));
  }
  void TearDown() override {
    // The database is closed before its folder is removed; the optional exists so that this can be
    // done by hand.
    db_.reset();
    std::error_code ignored;
    // The overload with an error code does not throw, so a failed clean-up does not fail the test.
    fs::remove_all(dir_, ignored);
  }
  void store(std::string_view key, std::string_view value) { ASSERT_TRUE(set_setting(*db_, key, value).has_value()); }
  static std::vector<std::string> labels(const InlineKeyboard& k) { return test::keyboard_labels(k); }

  fs::path dir_;
  std::optional<Database> db_;
};

TEST_F(SettingsPanel, AFreshDatabase) {
  // With nothing stored the panel shows defaults: 4 workers, 2000 ms, no bandwidth limit. The
  // level's underscore is escaped in the text but bare on the button, since button labels are not
  // parsed as Markdown.
  auto [text, keyboard] = settings_panel(read_settings_panel(*db_));
  EXPECT_EQ(text,
            "⚙️ *Configuración de Veltrimak*\n\n🤖 IA: ❌\n🛡 Confirmar acciones IA: ❌\n💾 Backup en Drive: ❌\n"
            "▶️ Inicio con Windows: ❌\n⚡ Workers: 4\n⏱️ Debounce: 2000ms\n🌐 Ancho de banda: ∞KB/s\n"
            "🔔 Notificaciones: errors\\_only\n🌎 Idioma: es");
  // A toggle's label names what the press will do, not the present state: "IA ON" is offered while
  // it is off.
  EXPECT_EQ(labels(keyboard), (std::vector<std::string>{
                                  "🤖 IA ON | 🛡 Confirmación ON",
                                  "💾 Backup ON | ▶️ Auto-inicio ON",
                                  "⚡ Workers -1 | 4 workers | ⚡ Workers +1",
                                  "🌐 BW: ∞ Sin límite",
                                  "🔔 Notif: errors_only",
                                  "🌎 Idioma: es → en",
                                  "❌ Cerrar Panel",
                              }));
  EXPECT_EQ(keyboard[0][0].data, R"({"ToggleSetting":"ai_enabled"})");
  EXPECT_EQ(keyboard[0][1].data, R"({"ToggleSetting":"ai_require_confirmation"})");
  EXPECT_EQ(keyboard[1][1].data, R"({"ToggleSetting":"start_with_os"})");
  EXPECT_EQ(keyboard[2][0].data, R"({"AdjustSetting":["max_workers",-1]})");
  // The middle button only displays the count, so it carries no action.
  EXPECT_EQ(keyboard[2][1].data, "ignore");
  EXPECT_EQ(keyboard[2][2].data, R"({"AdjustSetting":["max_workers",1]})");
  EXPECT_EQ(keyboard[3][0].data, R"("CycleBandwidth")");
  // Buttons that set a value carry the next one, worked out when the panel is drawn: after
  // errors_only comes silent.
  EXPECT_EQ(keyboard[4][0].data, R"({"SetSetting":["notification_level","silent"]})");
  EXPECT_EQ(keyboard[5][0].data, R"({"SetSetting":["language","en"]})");
  EXPECT_EQ(keyboard[6][0].data, R"("Close")");
  // Telegram accepts at most 64 bytes of callback data for a button.
  for (auto& row : keyboard)
    for (auto& b : row) EXPECT_LE(b.data.size(), 64u);
}

TEST_F(SettingsPanel, StoredValues) {
  // Only the exact text "true" counts as on; "TRUE" and "1" below read as off. For numbers a
  // leading plus is accepted, while "-1" falls back to the default.
  store("ai_enabled", "TRUE");
  store("ai_require_confirmation", "true");
  store("start_with_os", "1");
  store("max_workers", "+8");
  store("debounce_ms", "-1");
  store("bandwidth_limit_kbps", "500");
  store("notification_level", "silent");
  store("language", "fr");
  auto [text, keyboard] = settings_panel(read_settings_panel(*db_));
  EXPECT_NE(text.find("🤖 IA: ❌\n🛡 Confirmar acciones IA: ✅\n"), std::string::npos) << text;
  EXPECT_NE(text.find("▶️ Inicio con Windows: ❌\n⚡ Workers: 8\n⏱️ Debounce: 2000ms\n"), std::string::npos) << text;
  EXPECT_NE(text.find("🌐 Ancho de banda: 500KB/s\n🔔 Notificaciones: silent\n🌎 Idioma: fr"), std::string::npos) << text;
  const auto rows = labels(keyboard);
  EXPECT_EQ(rows[0], "🤖 IA ON | 🛡 Confirmación OFF");
  EXPECT_EQ(rows[2], "⚡ Workers -1 | 8 workers | ⚡ Workers +1");
  EXPECT_EQ(rows[3], "🌐 BW: 500 KB/s");
  EXPECT_EQ(rows[4], "🔔 Notif: silent");
  EXPECT_EQ(keyboard[4][0].data, R"({"SetSetting":["notification_level","all"]})");
  // A language outside the offered pair is shown as stored, and its button leads back to es.
  EXPECT_EQ(rows[5], "🌎 Idioma: fr → es");
  EXPECT_EQ(keyboard[5][0].data, R"({"SetSetting":["language","es"]})");
}

TEST_F(SettingsPanel, UnsignedReading) {
  // The whole string must be digits, with at most a leading plus and no blanks. 4294967295 is the
  // largest value that fits; one more falls back. The fallback 7 is no valid case's result, so the
  // two cannot be confused.
  const std::vector<std::pair<std::string, std::uint32_t>> cases = {
      {"8", 8},     {"+8", 8},  {"0", 0},   {"4294967295", 4294967295u}, {"4294967296", 7},
      {"8 ", 7},    {" 8", 7},  {"-1", 7},  {"+", 7},  {"", 7}, {"abc", 7}, {"1e3", 7}, {"0x10", 7},
  };
  for (const auto& [stored, expected] : cases) {
    store("max_workers", stored);
    EXPECT_EQ(read_u32_setting(*db_, "max_workers", 7), expected) << "'" << stored << "'";
  }
  EXPECT_EQ(read_u32_setting(*db_, "never_stored", 9), 9u);
}

TEST_F(SettingsPanel, WhatAPressWrites) {
  using Stored = std::optional<std::string>;
  struct Adjust {
    Stored stored;
    std::int32_t step;
    std::int32_t expected;
  };
  // The stored number, or 4 if absent or unreadable, plus the step is held within 1 to 16. So
  // "abc" with -1 gives 3, and "2147483648", too large for 32 bits, counts as 4 and gives 5. The
  // steps at the integer's limits require a sum that does not overflow. The smallest step is
  // written as a subtraction because its positive half does not fit an int.
  for (const Adjust& c : std::vector<Adjust>{{std::nullopt, 1, 5},
                                             {"16", 1, 16},
                                             {"1", -1, 1},
                                             {"abc", -1, 3},
                                             {"+7", 1, 8},
                                             {"2147483647", 1, 16},
                                             {"-2147483648", -1, 1},
                                             {"2147483648", 1, 5},
                                             {"8", 2147483647, 16},
                                             {"8", -2147483647 - 1, 1}})
    EXPECT_EQ(adjusted_setting(c.stored, c.step), c.expected) << c.stored.value_or("-") << " " << c.step;

  // The cycle is 0, 100, 500, 1000, 5000 and back to 0. An absent or unreadable value counts as 0
  // and gives 100; a readable one outside the cycle, such as 250, returns to 0.
  const std::vector<std::pair<Stored, std::uint32_t>> bandwidth = {
      {std::nullopt, 100}, {"0", 100}, {"100", 500}, {"500", 1000}, {"+1000", 5000},
      {"5000", 0},         {"250", 0}, {"abc", 100}, {"-5", 100}};
  for (const auto& [stored, expected] : bandwidth)
    EXPECT_EQ(cycled_bandwidth(stored), expected) << stored.value_or("-");

  // The panel shows on only for "true": a press sets the opposite of that.
  const std::vector<std::pair<Stored, bool>> toggles = {
      {std::nullopt, true}, {"true", false}, {"TRUE", true}, {"false", true}, {"1", true}};
  for (const auto& [stored, expected] : toggles)
    EXPECT_EQ(toggled_setting(stored), expected) << stored.value_or("-");

  // Only what the panel's buttons offer is stored.
  const std::vector<std::tuple<std::string, std::string, bool>> values = {
      {"notification_level", "errors_only", true},
      {"notification_level", "silent", true},
      {"notification_level", "all", true},
      {"notification_level", "ALL", false},
      {"notification_level", std::string(3000, 'x'), false},
      {"notification_level", "", false},
      {"language", "es", true},
      {"language", "en", true},
      {"language", "fr", false},
      {"language", "../../etc/passwd", false},
      {"start_with_os", "true", false},
  };
  // The key is cut in the message so that the value of 3000 characters does not flood a failure
  // report.
  for (const auto& [key, value, offered] : values)
    EXPECT_EQ(is_offered_value(key, value), offered) << key << " " << value.substr(0, 20);

  EXPECT_EQ(next_notification_level("errors_only"), "silent");
  EXPECT_EQ(next_notification_level("silent"), "all");
  EXPECT_EQ(next_notification_level("all"), "errors_only");
  // A level outside the cycle leads to "all", and the comparison of languages below minds case:
  // "ES" is not "es".
  EXPECT_EQ(next_notification_level("otro"), "all");
  EXPECT_EQ(next_language("es"), "en");
  EXPECT_EQ(next_language("en"), "es");
  EXPECT_EQ(next_language("ES"), "es");
}

}  // namespace
}  // namespace vk::telegram
