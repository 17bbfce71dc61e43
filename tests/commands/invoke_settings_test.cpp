// Saving the settings through the command-line driver while another process
// holds the database's write lock: one wait, an error, and nothing half saved.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "commands/invoke_fixture.h"
#include "records/json_conventions.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The sqlite3 shell with an immediate transaction open on `db` until release().
class WriteLockHolder {
 public:
  WriteLockHolder(const fs::path& db, const fs::path& out) : out_(out) {
    const std::string command = "sqlite3 '" + db.string() + "' > '" + out.string() + "' 2>&1";
    shell_ = ::popen(command.c_str(), "w");
    if (shell_ == nullptr) return;
    // Bailing out on an error: "held" is printed only once the lock is ours.
    std::fputs(".bail on\nBEGIN IMMEDIATE;\n.print held\n", shell_);
    std::fflush(shell_);
  }
  ~WriteLockHolder() { release(); }
  bool held() const {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until;) {
      if (vk::test::slurp(out_).find("held") != std::string::npos) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  void release() {
    if (shell_ == nullptr) return;
    std::fputs("ROLLBACK;\n.quit\n", shell_);
    ::pclose(shell_);
    shell_ = nullptr;
  }

 private:
  fs::path out_;
  std::FILE* shell_ = nullptr;
};

class InvokeSettings : public vk::test::InvokeLineHome {
 protected:
  void SetUp() override {
    InvokeLineHome::SetUp();
    if (std::system("command -v sqlite3 > /dev/null") != 0) GTEST_SKIP() << "no sqlite3 shell";
    env_ = "VELTRIMAK_LOG=warn XDG_CONFIG_HOME='" + (home_ / ".config").string() + "'";
  }
  json read_settings() {
    const std::string answer = ask("get_settings");
    EXPECT_TRUE(answer.starts_with("ok ")) << answer;
    return json::parse(answer.size() > 3 ? answer.substr(3) : "null");
  }
  fs::path autostart_entry() const { return home_ / ".config/autostart/veltrimak.desktop"; }
};

TEST_F(InvokeSettings, ALockedDatabaseChangesNothingAndAnswersItsError) {
  start_driver();
  json saved = read_settings();
  saved["max_workers"] = 2;
  saved["language"] = "es";
  saved["start_with_os"] = true;
  saved["telegram_allowed_ids"] = json::array({55});
  ASSERT_EQ(ask("save_settings " + json{{"settings", saved}}.dump()), "ok null");
  ASSERT_TRUE(fs::exists(autostart_entry()));

  json changed = saved;
  changed["max_workers"] = 9;
  changed["language"] = "de";
  changed["start_with_os"] = false;
  changed["notification_level"] = "all";
  changed["telegram_bot_token"] = "77:tok";
  changed["telegram_allowed_ids"] = json::array({55, 66});
  {
    WriteLockHolder lock(data() / "veltrimak.db", captures() / "sqlite3.txt");
    ASSERT_TRUE(lock.held()) << vk::test::slurp(captures() / "sqlite3.txt");
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = ask("save_settings " + json{{"settings", changed}}.dump());
    const auto spent = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(answer, "err Error guardando ajustes: database is locked");
    EXPECT_LT(spent, 15s) << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()
                          << " ms";
  }
  EXPECT_EQ(read_settings(), saved);
  EXPECT_TRUE(fs::exists(autostart_entry())) << "the switch follows only a stored value";

  // Once the lock is gone the same record is stored whole.
  ASSERT_EQ(ask("save_settings " + json{{"settings", changed}}.dump()), "ok null");
  EXPECT_EQ(read_settings(), changed);
  EXPECT_FALSE(fs::exists(autostart_entry()));
  EXPECT_EQ(finish(), 0);
}

// A run of its own opens the database under the lock too: the opens wait for
// nothing, so the save answers after one busy time in all, with its error,
// and nothing is written.
TEST_F(InvokeSettings, ARunStartedUnderTheLockWaitsOneBusyTime) {
  const vk::test::InvokeRun first = invoke("get_settings");
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const json before = json::parse(first.out);
  json changed = before;
  changed["max_workers"] = 9;
  changed["language"] = "de";
  {
    WriteLockHolder lock(data() / "veltrimak.db", captures() / "sqlite3.txt");
    ASSERT_TRUE(lock.held()) << vk::test::slurp(captures() / "sqlite3.txt");
    const auto asked = std::chrono::steady_clock::now();
    const vk::test::InvokeRun saved =
        invoke("save_settings '" + json{{"settings", changed}}.dump() + "'");
    const auto spent = std::chrono::steady_clock::now() - asked;
    EXPECT_NE(saved.exit_code, 0);
    EXPECT_NE(saved.err.find("Error guardando ajustes: database is locked"), std::string::npos)
        << saved.err;
    EXPECT_LT(spent, 7500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(spent).count()
                             << " ms";
  }
  const vk::test::InvokeRun after = invoke("get_settings");
  ASSERT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(json::parse(after.out), before);
}

}  // namespace
