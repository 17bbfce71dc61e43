#include "commands/settings_commands.h"

#include <cstdint>
#include <fstream>
#include <vector>

#include "ai_engine/engine.h"
#include "command_fixture.h"
#include "platform/xdg/xdg_desktop.h"
#include "storage/settings.h"

namespace vk {
namespace {

using testing_support::CommandFixture;
using SettingsCommands = CommandFixture;

// The start with the session is what is in place: no autostart entry has
// been written yet, so it is off, whatever the stored default says.
TEST_F(SettingsCommands, DefaultsOnAnEmptyTable) {
  EXPECT_EQ(*call("get_settings"),
            R"({"max_workers":4,"debounce_ms":2000,"bandwidth_limit_kbps":0,"start_with_os":false,)"
            R"("language":"en","notification_level":"errors_only","ai_require_confirmation":true,)"
            R"("ai_enabled":false,"wizard_completed":false,"config_backup_enabled":true,)"
            R"("telegram_bot_token":"","telegram_allowed_ids":[]})");
  EXPECT_TRUE(read_app_settings(db()).start_with_os);
}

TEST_F(SettingsCommands, TheStartWithTheSessionShownIsTheEntryInPlace) {
  const auto shown = [&] {
    const std::string answer = *call("get_settings");
    return answer.find(R"("start_with_os":true)") != std::string::npos;
  };
  ASSERT_TRUE(set_setting(db(), "start_with_os", "false"));
  ASSERT_TRUE(set_autostart_entry(true));
  EXPECT_TRUE(shown()) << "an entry made outside the settings";
  ASSERT_TRUE(set_setting(db(), "start_with_os", "true"));
  ASSERT_TRUE(set_autostart_entry(false));
  EXPECT_FALSE(shown()) << "stored on, but no entry";
  // Without a desktop session to ask, the stored value.
  Dispatcher bare;
  bare.managed.manage(state_);
  register_all_commands(bare.table);
  EXPECT_NE(invoke_and_wait(bare, "get_settings", Json::object())->find(R"("start_with_os":true)"),
            std::string::npos);
}

// A number outside its range is refused before anything is written, naming
// the key, the value as sent and the range; the edges are taken.
TEST_F(SettingsCommands, NumbersOutOfRangeAreRefusedByName) {
  const Json defaults = Json::parse(*call("get_settings"));
  struct Case {
    const char* key;
    Json value;
    const char* refusal;  // empty: taken
  };
  const Case cases[] = {
      {"max_workers", 0, "Ajuste fuera de rango: max_workers = 0 (permitido: de 1 a 16)"},
      {"max_workers", 17, "Ajuste fuera de rango: max_workers = 17 (permitido: de 1 a 16)"},
      {"max_workers", -3, "Ajuste fuera de rango: max_workers = -3 (permitido: de 1 a 16)"},
      {"max_workers", 2.5, "Ajuste fuera de rango: max_workers = 2.5 (permitido: de 1 a 16)"},
      {"max_workers", 4.0, "Ajuste fuera de rango: max_workers = 4.0 (permitido: de 1 a 16)"},
      {"debounce_ms", 499, "Ajuste fuera de rango: debounce_ms = 499 (permitido: de 500 a 30000)"},
      {"debounce_ms", 30001,
       "Ajuste fuera de rango: debounce_ms = 30001 (permitido: de 500 a 30000)"},
      {"bandwidth_limit_kbps", -1,
       "Ajuste fuera de rango: bandwidth_limit_kbps = -1 (permitido: de 0 a 4294967295)"},
      {"bandwidth_limit_kbps", 4294967296,
       "Ajuste fuera de rango: bandwidth_limit_kbps = 4294967296 (permitido: de 0 a 4294967295)"},
      {"max_workers", 1, ""},
      {"max_workers", 16, ""},
      {"debounce_ms", 500, ""},
      {"debounce_ms", 30000, ""},
      {"bandwidth_limit_kbps", 0, ""},
      {"bandwidth_limit_kbps", 4294967295u, ""},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set_setting(db(), "language", "en"));
    Json settings = defaults;
    settings[c.key] = c.value;
    settings["language"] = "fr";  // written only by a save that is taken
    auto answer = call("save_settings", Json{{"settings", settings}}.dump());
    if (*c.refusal == '\0') {
      EXPECT_TRUE(answer.has_value()) << c.key << "=" << c.value.dump() << ": " << answer.error();
      EXPECT_EQ(**get_setting(db(), "language"), "fr") << c.key << "=" << c.value.dump();
      continue;
    }
    ASSERT_FALSE(answer.has_value()) << c.key << "=" << c.value.dump();
    EXPECT_EQ(answer.error(), c.refusal);
    EXPECT_EQ(**get_setting(db(), "language"), "en") << c.key << "=" << c.value.dump();
  }
  // A member that is no number is left to the record's reader.
  Json text = defaults;
  text["max_workers"] = "4";
  auto answer = call("save_settings", Json{{"settings", text}}.dump());
  ASSERT_FALSE(answer.has_value());
  EXPECT_NE(answer.error().find("invalid type"), std::string::npos) << answer.error();
}

// A token the bot would refuse for its form is never stored, so a save can
// never be taken for a bot that could start: the stored token stays, and so
// does everything else the record carried.
TEST_F(SettingsCommands, ATokenTheBotRefusesForItsFormIsNotStored) {
  const Json defaults = Json::parse(*call("get_settings"));
  struct Case {
    const char* stored;
    const char* sent;
    bool taken;
  };
  const Case cases[] = {
      {"", "abc", false},
      {"", "123:ABC/../../admin?x=", false},
      {"77:tok", " 88:new", false},  // a blank around it is no token's form
      {"77:tok", "88:new\n", false},
      {"77:tok", "88:AAH-x_9", true},
      {"77:tok", "", true},                  // the disconnect
      {"77:tok", "   ", true},               // a blank one starts nothing, and says so
      {"not a token", "not a token", true},  // kept from before: saved back unchanged
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(set_setting(db(), "telegram_bot_token", c.stored));
    ASSERT_TRUE(set_setting(db(), "language", "en"));
    Json settings = defaults;
    settings["telegram_bot_token"] = c.sent;
    settings["language"] = "fr";
    auto answer = call("save_settings", Json{{"settings", settings}}.dump());
    const std::string now = **get_setting(db(), "telegram_bot_token");
    if (c.taken) {
      EXPECT_TRUE(answer.has_value()) << c.sent << ": " << answer.error();
      EXPECT_EQ(now, c.sent);
      EXPECT_EQ(**get_setting(db(), "language"), "fr") << c.sent;
      continue;
    }
    ASSERT_FALSE(answer.has_value()) << c.sent;
    EXPECT_EQ(answer.error(), "Token de Telegram no válido") << c.sent;
    EXPECT_EQ(now, c.stored) << c.sent;
    EXPECT_EQ(**get_setting(db(), "language"), "en") << c.sent;
  }
}

// The start with the session never takes the place of a file that is not
// the program's own entry: asked on there, nothing is stored, the answer
// says what stands there, the file stays and the switch reads off. Where
// nothing stands, or the program's own entry, the entry is written.
TEST_F(SettingsCommands, TheStartWithTheSessionNeverReplacesAnotherFile) {
  const Json defaults = Json::parse(*call("get_settings"));
  const auto entry = autostart_entry_path();
  const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/otro-programa\n";
  const auto read = [&] {
    std::ifstream in(entry);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  enum class There { Nothing, Foreign, Own };
  struct Case {
    const char* what;
    There there;
    bool on;
    bool taken;
  };
  const Case cases[] = {
      {"another program's entry, switched on", There::Foreign, true, false},
      {"another program's entry, switched off", There::Foreign, false, true},
      {"nothing there, switched on", There::Nothing, true, true},
      {"the program's own entry, switched on", There::Own, true, true},
  };
  for (const Case& c : cases) {
    std::filesystem::remove(entry);
    if (c.there == There::Foreign) {
      std::filesystem::create_directories(entry.parent_path());
      std::ofstream(entry) << foreign;
    }
    if (c.there == There::Own) {
      ASSERT_TRUE(set_autostart_entry(true)) << c.what;
    }
    ASSERT_TRUE(set_setting(db(), "language", "en"));
    Json settings = defaults;
    settings["start_with_os"] = c.on;
    settings["language"] = "fr";  // written only by a save that is taken
    auto answer = call("save_settings", Json{{"settings", settings}}.dump());
    const Json shown = Json::parse(*call("get_settings"));
    if (c.taken) {
      EXPECT_TRUE(answer.has_value()) << c.what << ": " << answer.error();
      EXPECT_EQ(**get_setting(db(), "language"), "fr") << c.what;
    } else {
      ASSERT_FALSE(answer.has_value()) << c.what;
      EXPECT_EQ(answer.error(),
                "Ajustes no guardados: el inicio con la sesión no puede activarse: " +
                    entry.string() +
                    " no es la entrada de este programa (Exec: /usr/bin/otro-programa): se deja "
                    "como está");
      EXPECT_EQ(**get_setting(db(), "language"), "en") << c.what;
    }
    if (c.there == There::Foreign) {
      EXPECT_EQ(read(), foreign) << c.what;
    }
    EXPECT_EQ(shown["start_with_os"], c.taken && c.on) << c.what;
  }
}

struct StoredCase {
  const char* key;
  const char* stored;
  const char* expected_member;  // the member as get_settings writes it
};

TEST_F(SettingsCommands, StoredTextsReadByTheirRules) {
  const StoredCase cases[] = {
      {"max_workers", "+8", R"("max_workers":8)"},
      {"max_workers", "08", R"("max_workers":8)"},
      {"max_workers", "8.0", R"("max_workers":4)"},
      {"max_workers", "-1", R"("max_workers":4)"},
      {"max_workers", " 8", R"("max_workers":4)"},
      {"max_workers", "4294967296", R"("max_workers":4)"},
      {"debounce_ms", "", R"("debounce_ms":2000)"},
      {"bandwidth_limit_kbps", "512", R"("bandwidth_limit_kbps":512)"},
      {"ai_enabled", "TRUE", R"("ai_enabled":false)"},
      {"config_backup_enabled", "false", R"("config_backup_enabled":false)"},
      {"telegram_allowed_ids", "123, ,456,,abc,-7", R"("telegram_allowed_ids":[123,456,-7])"},
      {"telegram_allowed_ids", "5,5", R"("telegram_allowed_ids":[5,5])"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(set_setting(db(), c.key, c.stored));
    const std::string answer = *call("get_settings");
    EXPECT_NE(answer.find(c.expected_member), std::string::npos)
        << c.key << "=" << c.stored << " gave " << answer;
  }
  // The stored switch, which `get_settings` shows only without a desktop session.
  for (const auto& [text, on] : {std::pair{"true", true}, {"1", false}, {"TRUE", false}}) {
    ASSERT_TRUE(set_setting(db(), "start_with_os", text));
    EXPECT_EQ(read_app_settings(db()).start_with_os, on) << text;
  }
}

TEST(AllowedIds, OnlySignedDecimalPiecesAreKept) {
  struct Case {
    const char* piece;
    std::vector<std::int64_t> ids;
  };
  const Case cases[] = {
      {"5", {5}},
      {"+5", {5}},
      {"-5", {-5}},
      {" \t-5 ", {-5}},
      {"007", {7}},
      {"+-5", {}},
      {"-+5", {}},
      {"++5", {}},
      {"--5", {}},
      {"+", {}},
      {"-", {}},
      {"+ 5", {}},
      {"- 5", {}},
      {"5-", {}},
      {"1.5", {}},
      {"1e3", {}},
      {"0x10", {}},
      {"9223372036854775807", {9223372036854775807}},
      {"-9223372036854775808", {INT64_MIN}},
      {"9223372036854775808", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_allowed_ids(c.piece), c.ids) << "'" << c.piece << "'";
    // The same piece among others: only it is skipped.
    std::vector<std::int64_t> around = {1};
    around.insert(around.end(), c.ids.begin(), c.ids.end());
    around.push_back(2);
    EXPECT_EQ(parse_allowed_ids(std::string("1,") + c.piece + ",2"), around) << "'" << c.piece << "'";
  }
}

TEST_F(SettingsCommands, SaveRoundTripsAndSwitchesAutostart) {
  // The confirmation shown is the AI configuration's (on by default), see below.
  const std::string settings =
      R"({"max_workers":2,"debounce_ms":500,"bandwidth_limit_kbps":64,"start_with_os":true,)"
      R"("language":"es","notification_level":"all","ai_require_confirmation":true,)"
      R"("ai_enabled":true,"wizard_completed":true,"config_backup_enabled":false,)"
      R"("telegram_bot_token":"123:secret","telegram_allowed_ids":[123,-7]})";
  ASSERT_EQ(*call("save_settings", R"({"settings":)" + settings + "}"), "null");
  EXPECT_EQ(*call("get_settings"), settings);
  EXPECT_EQ(**get_setting(db(), "telegram_allowed_ids"), "123,-7");

  // The bot token is a secret: the row holds its encrypted form.
  auto raw = Statement::prepare(db(), "SELECT value FROM app_settings WHERE key = 'telegram_bot_token'");
  ASSERT_TRUE(raw && raw->step());
  EXPECT_TRUE(raw->column_text(0)->starts_with("ENC:"));

  ASSERT_TRUE(autostart_entry_exists());
  std::ifstream entry(autostart_entry_path());
  std::string text((std::istreambuf_iterator<char>(entry)), {});
  EXPECT_NE(text.find("Exec=\"/"), std::string::npos) << text;

  std::string off = settings;
  off.replace(off.find(R"("start_with_os":true)"), 20, R"("start_with_os":false)");
  ASSERT_EQ(*call("save_settings", R"({"settings":)" + off + "}"), "null");
  EXPECT_FALSE(autostart_entry_exists());
}

TEST_F(SettingsCommands, TheConfirmationShownIsTheOneTheAssistantEnforces) {
  const auto shown = [&] {
    const std::string answer = *call("get_settings");
    if (answer.find(R"("ai_require_confirmation":true)") != std::string::npos) return true;
    EXPECT_NE(answer.find(R"("ai_require_confirmation":false)"), std::string::npos) << answer;
    return false;
  };
  // The key of its own says the opposite each time: it does not count.
  ASSERT_TRUE(set_setting(db(), "ai_require_confirmation", "true"));
  AIConfig stored;
  stored.require_confirmation = false;
  ASSERT_TRUE(set_setting(db(), "ai_config", serialize_ai_config(stored)));
  EXPECT_FALSE(shown()) << "no engine runs: the stored configuration";

  auto engine = make_ai_engine(state_->db);
  AIConfig running;
  running.require_confirmation = true;
  configure_engine(*engine, running);
  dispatcher_.managed.manage(engine);
  ASSERT_TRUE(set_setting(db(), "ai_require_confirmation", "false"));
  EXPECT_TRUE(shown()) << "the running engine's copy is the configuration in force";
}

TEST_F(SettingsCommands, AnIncompleteRecordWritesNothing) {
  Answer a = call("save_settings", R"({"settings":{"max_workers":2}})");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(),
            "invalid args `settings` for command `save_settings`: missing field `debounce_ms`");
  EXPECT_FALSE(get_setting(db(), "max_workers")->has_value());
}

}  // namespace
}  // namespace vk
