#include "commands/maintenance_commands.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <thread>

#include "ai_engine/engine.h"
#include "command_fixture.h"
#include "commands/telegram_commands.h"
#include "crypto/log_capture.h"
#include "inbox/telegram_adapter/fake_bot_api.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "orchestrator/rule_runner.h"
#include "storage/settings.h"

namespace vk {
namespace {

using testing_support::CommandFixture;
using MaintenanceCommands = CommandFixture;

TEST_F(MaintenanceCommands, OpenInBrowserPassesTheAddressAsTheOnlyArgument) {
  const auto bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  const auto seen = dir_ / "seen";
  {
    std::ofstream script(bin / "xdg-open");
    script << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > '" << seen.string() << "'\n";
  }
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
  const std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  EXPECT_FALSE(call("open_in_browser", R"({"url":"https://example.org/?q=a b"})").has_value());
  EXPECT_EQ(*call("open_in_browser", R"({"url":"https://example.org/?q=1;rm"})"), "null");
  for (int i = 0; i < 100 && !std::filesystem::exists(seen); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::setenv("PATH", old_path.c_str(), 1);
  std::ifstream in(seen);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "1|https://example.org/?q=1;rm|");
  EXPECT_FALSE(call("open_in_browser", R"({"url":"--help"})").has_value());
}

TEST_F(MaintenanceCommands, HardResetEmptiesTheConfigurationButKeepsTheChat) {
  const auto data = dir_ / ".config" / "Veltrimak";
  std::filesystem::create_directories(data);
  std::ofstream(data / "rclone.conf") << "[loc]\ntype = local\n";
  ASSERT_TRUE(open_database(data / "veltrimak.db"));
  // The command works on the data folder's database, as the program does.
  auto db = open_database(data / "veltrimak.db");
  state_->db = make_shared_db(std::move(*db));
  Database& conn = state_->db->db;
  ASSERT_TRUE(
      exec(conn,
           "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'A');"
           "INSERT INTO jbod_members (jbod_id, remote_name) VALUES ('jbod_1', 'loc');"
           "INSERT INTO app_settings (key, value) VALUES ('wizard_completed', 'true');"
           "INSERT INTO assistant_threads (thread_id, identity_key) VALUES ('t1', 'desktop');"
           "INSERT INTO sync_rules (id, name, source_path, targets) "
           "VALUES ('r1', 'R', '/x', '[]');"
           "INSERT INTO pending_deletions (rule_id, local_path, remote_spec) "
           "VALUES ('r1', '/x/a.txt', 'loc:a.txt');"));
  ASSERT_TRUE(exec(conn, "INSERT INTO jbods (id, name) VALUES ('jbod_7', 'B');"));
  ASSERT_EQ(*call("hard_reset"), "null");
  EXPECT_FALSE(std::filesystem::exists(data / "rclone.conf"));
  for (const char* table :
       {"jbod_members", "app_settings", "sync_rules", "task_queue", "pending_deletions"}) {
    auto count = Statement::prepare(conn, fmt::format("SELECT COUNT(*) FROM {}", table));
    ASSERT_TRUE(count && count->step());
    EXPECT_EQ(*count->column_int64(0), 0) << table;
  }
  // The pools the user made are gone; the default pool is back, as a first
  // start makes it, so an account and a rule can be made without a restart.
  auto pools = call("get_jbods");
  ASSERT_TRUE(pools.has_value()) << pools.error();
  EXPECT_EQ(*pools,
            R"([{"id":"jbod_1","name":"JBOD 1","members":[],"total_bytes":0,"used_bytes":0}])");
  {
    auto threads = Statement::prepare(conn, "SELECT COUNT(*) FROM assistant_threads");
    ASSERT_TRUE(threads && threads->step());
    EXPECT_EQ(*threads->column_int64(0), 1);
  }
  // Without rclone.conf the reset still succeeds.
  EXPECT_EQ(*call("hard_reset"), "null");
}

// The reset ends the start with the session as a first start has none: the
// entry the program wrote goes, and the switch reads off. Another program's
// entry at that place is not the program's to remove: it stays, and a
// warning says so.
TEST_F(MaintenanceCommands, TheResetEndsTheStartWithTheSessionItMade) {
  const auto shown_on = [&] {
    return call("get_settings")->find(R"("start_with_os":true)") != std::string::npos;
  };
  ASSERT_TRUE(call("save_settings",
                   R"({"settings":{"max_workers":4,"debounce_ms":2000,)"
                   R"("bandwidth_limit_kbps":0,"start_with_os":true,"language":"en",)"
                   R"("notification_level":"errors_only","ai_require_confirmation":true,)"
                   R"("ai_enabled":false,"wizard_completed":true,"config_backup_enabled":true,)"
                   R"("telegram_bot_token":"","telegram_allowed_ids":[]}})")
                  .has_value());
  ASSERT_TRUE(autostart_entry_exists());
  ASSERT_TRUE(shown_on());
  ASSERT_EQ(*call("hard_reset"), "null");
  EXPECT_FALSE(autostart_entry_exists());
  EXPECT_FALSE(shown_on());

  const std::string foreign = "[Desktop Entry]\nType=Application\nExec=/usr/bin/otro-programa\n";
  std::ofstream(autostart_entry_path()) << foreign;
  test::LogCapture log;
  ASSERT_EQ(*call("hard_reset"), "null");
  const std::string text = log.text();
  EXPECT_NE(text.find("Hard Reset: la entrada de autoarranque no se eliminó: "), std::string::npos)
      << text;
  std::ifstream in(autostart_entry_path());
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), {}), foreign);
  EXPECT_FALSE(shown_on());
}

// What the reset stops: the rules' watchers and timers, a running Telegram
// bot, and the account link's poller, which begins anew once the reset is
// done; the AI engine takes the default configuration. The program ends
// its loops by name; the command-line driver, which cannot, has its bot
// interrupted.
class RunningParts : public CommandFixture {
 protected:
  struct Runner final : RuleRunner {
    void apply(const SyncRule&) override {}
    void stop(std::string_view) override {}
    void stop_all() override { ++stopped; }
    std::atomic<int> stopped{0};
  };

  void SetUp() override {
    CommandFixture::SetUp();
    ::setenv("VELTRIMAK_TELEGRAM_API_URL", api_.url().c_str(), 1);
    dispatcher_.managed.manage<RuleRunner>(runner_);
    engine_ = make_ai_engine(state_->db);
    dispatcher_.managed.manage(engine_);
  }
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      loops_.clear();  // stopped and joined
    }
    CommandFixture::TearDown();
  }

  // The loops as the program keeps them; with `by_name` they can be ended.
  void manage_loops(bool by_name) {
    auto loops = std::make_shared<BackgroundLoops>();
    loops->add = [this](std::string name, ThreadWork work) {
      std::lock_guard lock(mutex_);
      loops_.emplace(std::move(name), Loop{work, OwnedThread(work)});
    };
    if (by_name) {
      loops->end = [this](std::string_view name, StopClock::time_point deadline) {
        std::optional<ThreadWork> work;
        std::vector<Loop> ending;
        {
          std::lock_guard lock(mutex_);
          for (auto [at, last] = loops_.equal_range(std::string(name)); at != last;
               at = loops_.erase(at))
            ending.push_back(std::move(at->second));
        }
        for (Loop& loop : ending) {
          loop.thread.request_stop();
          EXPECT_TRUE(loop.thread.join_until(deadline)) << name;
          if (!work) work = loop.work;
        }
        return work;
      };
    }
    dispatcher_.managed.manage(loops);
    loops->add("quilm_poller", [this](std::stop_token stop) {
      {
        std::lock_guard lock(runs_mutex_);
        ++poller_runs_;
      }
      runs_changed_.notify_all();
      while (!stop.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
  }

  // The poller's runs once `runs` have begun, or what began within a limit
  // that a loaded machine's slowest thread start stays far below.
  int poller_runs_once(int runs) {
    std::unique_lock lock(runs_mutex_);
    runs_changed_.wait_for(lock, std::chrono::seconds(30), [&] { return poller_runs_ >= runs; });
    return poller_runs_;
  }
  void forget_poller_runs() {
    std::lock_guard lock(runs_mutex_);
    poller_runs_ = 0;
  }

  struct Loop {
    ThreadWork work;
    OwnedThread thread;
  };
  test::FakeBotApi api_{"77:tok"};
  std::shared_ptr<Runner> runner_ = std::make_shared<Runner>();
  AIEnginePtr engine_;
  std::mutex runs_mutex_;
  std::condition_variable runs_changed_;
  int poller_runs_ = 0;
  std::mutex mutex_;
  std::multimap<std::string, Loop> loops_;
};

TEST_F(RunningParts, TheResetStopsWhatRunsAndPutsTheEngineBackToItsDefault) {
  for (const bool by_name : {true, false}) {
    SCOPED_TRACE(by_name ? "the program's loops" : "the command-line driver's loops");
    {
      std::lock_guard lock(mutex_);
      loops_.clear();
    }
    // Counted from before the poller starts: its first run may come at once.
    forget_poller_runs();
    manage_loops(by_name);
    runner_->stopped = 0;
    ASSERT_TRUE(set_setting(db(), "telegram_bot_token", "77:tok").has_value());
    ASSERT_TRUE(call("start_telegram_bot").has_value());
    ASSERT_TRUE(api_.wait_for("getUpdates", 1));
    ASSERT_TRUE(telegram::bot_running());
    AIConfig cloud;
    cloud.provider = AIProvider::OpenAI;
    cloud.model_id = "gpt-4o-mini";
    configure_engine(*engine_, cloud);

    ASSERT_EQ(*call("hard_reset"), "null");
    EXPECT_FALSE(telegram::bot_running());
    EXPECT_EQ(runner_->stopped, 1);
    const AIConfig now = config_snapshot(*engine_);
    EXPECT_EQ(now.provider, AIProvider::Local);
    EXPECT_EQ(now.model_id, "Qwen3-4B-Q4_K_M");
    auto status = call("get_ai_status");
    ASSERT_TRUE(status.has_value()) << status.error();
    const Json shown = Json::parse(*status);
    EXPECT_EQ(shown["engine_state"]["state"], "NotInstalled");
    EXPECT_EQ(shown["config"]["provider"], "local");
    // The poller ended and began anew where the program's loops can be
    // ended; the driver's was never stopped.
    EXPECT_EQ(poller_runs_once(by_name ? 2 : 1), by_name ? 2 : 1);
    std::lock_guard lock(mutex_);
    EXPECT_EQ(loops_.count("quilm_poller"), 1u);
  }
}

}  // namespace
}  // namespace vk
