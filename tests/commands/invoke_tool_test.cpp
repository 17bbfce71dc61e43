// The command-line driver, run as a real process against a temp data folder.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <string>

#include "storage/db.h"

namespace {

namespace fs = std::filesystem;

struct ToolRun {
  int exit_code;
  std::string out;
};

class InvokeTool : public testing::Test {
 protected:
  void SetUp() override {
    home_ = fs::temp_directory_path() / ("vk-invoke-" + std::to_string(::getpid()));
    fs::remove_all(home_);
    fs::create_directories(home_);
  }
  void TearDown() override { fs::remove_all(home_); }

  ToolRun run(const std::string& arguments) {
    const std::string command = "env -u APPDATA HOME='" + home_.string() + "' " VK_BINARY_DIR
                                "/veltrimak-invoke " + arguments + " 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    int status = ::pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
  }

  fs::path home_;
};

TEST_F(InvokeTool, UnknownCommandPrintsTheNotFoundLineAndFails) {
  ToolRun r = run("no_such_command '{}'");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "Command no_such_command not found\n");
  // Start-up ran as the program's does: the data folder and database exist.
  EXPECT_TRUE(fs::exists(home_ / ".config/Veltrimak/veltrimak.db"));
  EXPECT_TRUE(fs::is_directory(home_ / ".config/Veltrimak/i18n"));
}

TEST_F(InvokeTool, SettingsWrittenByOneRunAreReadByTheNext) {
  ToolRun fresh = run("get_settings");
  EXPECT_EQ(fresh.exit_code, 0);
  EXPECT_TRUE(fresh.out.starts_with(R"({"max_workers":4,"debounce_ms":2000,)")) << fresh.out;
  const std::string saved = fresh.out.substr(0, fresh.out.size() - 1);
  std::string changed = saved;
  changed.replace(changed.find(R"("telegram_bot_token":"")"), 23, R"("telegram_bot_token":"42:abc")");
  changed.replace(changed.find(R"("start_with_os":true)"), 20, R"("start_with_os":false)");
  EXPECT_EQ(run("save_settings '{\"settings\":" + changed + "}'").out, "null\n");
  // The token was stored encrypted under the key the next run derives again.
  EXPECT_EQ(run("get_settings").out, changed + "\n");
  EXPECT_EQ(run("delete_sync_rule").out,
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
    const ToolRun r = run(arguments);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, line);
  }
}

}  // namespace
