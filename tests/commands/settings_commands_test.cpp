#include "commands/settings_commands.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "command_fixture.h"
#include "commands/autostart.h"
#include "storage/settings.h"

namespace vk {
namespace {

using testing_support::CommandFixture;
using SettingsCommands = CommandFixture;

TEST_F(SettingsCommands, DefaultsOnAnEmptyTable) {
  EXPECT_EQ(*call("get_settings"),
            R"({"max_workers":4,"debounce_ms":2000,"bandwidth_limit_kbps":0,"start_with_os":true,)"
            R"("language":"en","notification_level":"errors_only","ai_require_confirmation":true,)"
            R"("ai_enabled":false,"wizard_completed":false,"config_backup_enabled":true,)"
            R"("telegram_bot_token":"","telegram_allowed_ids":[]})");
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
      {"start_with_os", "1", R"("start_with_os":false)"},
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
}

TEST_F(SettingsCommands, SaveRoundTripsAndSwitchesAutostart) {
  const std::string settings =
      R"({"max_workers":2,"debounce_ms":500,"bandwidth_limit_kbps":64,"start_with_os":true,)"
      R"("language":"es","notification_level":"all","ai_require_confirmation":false,)"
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

TEST_F(SettingsCommands, AnIncompleteRecordWritesNothing) {
  Answer a = call("save_settings", R"({"settings":{"max_workers":2}})");
  ASSERT_FALSE(a.has_value());
  EXPECT_EQ(a.error(),
            "invalid args `settings` for command `save_settings`: missing field `debounce_ms`");
  EXPECT_FALSE(get_setting(db(), "max_workers")->has_value());
}

}  // namespace
}  // namespace vk

namespace vk {
namespace {

std::string exec_line_for(const std::filesystem::path& program) {
  EXPECT_TRUE(set_autostart_entry(true, program).has_value());
  std::ifstream entry(autostart_entry_path());
  std::string line;
  while (std::getline(entry, line)) {
    if (line.starts_with("Exec=")) return line.substr(5);
  }
  return {};
}

// The entry is read by the desktop's own parser: odd characters in the
// program's path must come back as the same path.
TEST_F(SettingsCommands, TheAutostartEntryNamesTheProgramExactly) {
  struct Case {
    std::string folder;
    std::string exec;  // the Exec value written, without the folder prefix
  };
  const Case cases[] = {
      {"plain dir", "\"{}/plain dir/prog\""},
      {"dq \"q\" $x `b`", "\"{}/dq \\\\\"q\\\\\" \\\\$x \\\\`b\\\\`/prog\""},
      {"back\\slash", "\"{}/back\\\\\\\\slash/prog\""},
      {"100%", "\"{}/100%%/prog\""},
  };
  for (const Case& c : cases) {
    const auto folder = dir_ / c.folder;
    std::filesystem::create_directories(folder);
    const auto program = folder / "prog";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s' \"$0\" > \"$(dirname \"$0\")/started\"\n";
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    std::string want = c.exec;
    want.replace(want.find("{}"), 2, dir_.string());
    EXPECT_EQ(exec_line_for(program), want) << c.folder;

    // GLib takes a literal "%%" for the program's own name when it checks
    // that the program exists, so it refuses such an entry; the other
    // characters must survive a real launch.
    if (c.folder.find('%') != std::string::npos) continue;
    const std::string launch = "gio launch '" + autostart_entry_path().string() + "' 2>&1";
    ASSERT_EQ(std::system(launch.c_str()), 0) << c.folder;
    std::string started;
    for (int i = 0; i < 50 && started != program.string(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::ifstream in(folder / "started");
      started.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_EQ(started, program.string()) << c.folder;
  }
}

}  // namespace
}  // namespace vk
