// The command-line driver, run as a real process against a temp data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "invoke_fixture.h"

namespace {

namespace fs = std::filesystem;
using vk::test::InvokeRun;

using InvokeTool = vk::test::InvokeHome;

TEST_F(InvokeTool, UnknownCommandPrintsTheNotFoundLineAndFails) {
  InvokeRun r = invoke("no_such_command '{}'");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Command no_such_command not found\n");
  // Start-up ran as the program's does: the data folder and database exist.
  EXPECT_TRUE(fs::exists(home_ / ".config/Veltrimak/veltrimak.db"));
  EXPECT_TRUE(fs::is_directory(home_ / ".config/Veltrimak/i18n"));
}

TEST_F(InvokeTool, SettingsWrittenByOneRunAreReadByTheNext) {
  InvokeRun fresh = invoke("get_settings");
  EXPECT_EQ(fresh.exit_code, 0);
  EXPECT_TRUE(fresh.out.starts_with(R"({"max_workers":4,"debounce_ms":2000,)")) << fresh.out;
  const std::string saved = fresh.out.substr(0, fresh.out.size() - 1);
  std::string changed = saved;
  changed.replace(changed.find(R"("telegram_bot_token":"")"), 23, R"("telegram_bot_token":"42:abc")");
  // (The start with the session is the autostart entry in place: none here.)
  changed.replace(changed.find(R"("config_backup_enabled":true)"), 28,
                  R"("config_backup_enabled":false)");
  EXPECT_EQ(invoke("save_settings '{\"settings\":" + changed + "}'").out, "null\n");
  // The token was stored encrypted under the key the next run derives again.
  EXPECT_EQ(invoke("get_settings").out, changed + "\n");
  EXPECT_EQ(invoke("delete_sync_rule").out,
            "invalid args `ruleId` for command `delete_sync_rule`: command delete_sync_rule "
            "missing required key ruleId\n");
}

TEST_F(InvokeTool, UnusableArgumentsExitTwoWithTheReasonAsOneLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"get_app_status '[1]'", "Los argumentos deben ser un objeto JSON: [1]\n"},
      {"get_settings '{\"a\":'", "Los argumentos deben ser un objeto JSON: {\"a\":\n"},
      {"get_settings \"$(printf '{\\n\"a')\"", "Los argumentos deben ser un objeto JSON: {\\n\"a\n"},
      {"", "uso: veltrimak-invoke COMANDO [ARGUMENTOS-JSON]\n"},
      {"a '{}' extra", "uso: veltrimak-invoke COMANDO [ARGUMENTOS-JSON]\n"},
  };
  for (const auto& [arguments, line] : cases) {
    SCOPED_TRACE(arguments);
    const InvokeRun r = invoke(arguments);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, line);
  }
}

}  // namespace
