// A bot against the fake Bot API: a real database in a temp folder, a host
// that records what the bot asked of the program, and the handlers' inputs.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "inbox/telegram_adapter/fake_bot_api.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "storage/db.h"
#include "storage/settings.h"

namespace vk::test {

inline constexpr const char* kBotToken = "4242:SECRET-token_value";

// Stands in for the program around the bot. Calls that change something are recorded under a
// mutex, as bot threads and the test may use the host at the same time, and the accessors return
// copies so a test can inspect them without holding the lock. What the host answers is set through
// the public fields.
class TestHost final : public telegram::BotHost {
 public:
  explicit TestHost(SharedDbPtr db) : db_(std::move(db)) {}

  SharedDbPtr database() override { return db_; }
  AIEnginePtr ai_engine() override { return engine; }
  Result<void> emit_event(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    // Checked before recording, so a refused event does not appear in `events`.
    if (emit_fails) return fail("sin ventana");
    events_.emplace_back(std::string(name), std::move(payload));
    return {};
  }
  void set_sync_paused(bool paused) override {
    std::lock_guard lock(mutex_);
    pauses_.push_back(paused);
  }
  void force_sync() override {
    std::lock_guard lock(mutex_);
    ++forces_;
  }
  Result<std::vector<std::string>> space_remotes() override { return remotes; }
  Result<RemoteSpaceInfo> remote_space(const std::string& remote) override {
    auto it = spaces.find(remote);
    // A remote the test did not put in `spaces` behaves like one that does not answer.
    if (it == spaces.end()) return fail("sin respuesta");
    return it->second;
  }
  Result<void> set_autostart(bool enabled) override {
    std::lock_guard lock(mutex_);
    // The request is recorded even when it is then refused, so `autostarts` lists attempts and not
    // successes.
    autostarts_.push_back(enabled);
    if (!autostart_refusal.empty()) return fail(autostart_refusal);
    return {};
  }
  void start_loop(std::string, ThreadWork loop) override {
    std::lock_guard lock(mutex_);
    // The thread is owned by the host from here on and runs until `stop_loops` or the host's
    // destruction.
    loops_.emplace_back(std::move(loop));
  }

  // Ends every loop the bot started, as the program's exit does.
  void stop_loops() {
    // The threads are moved out under the lock but joined outside it. A loop that is finishing may
    // still call a host method that needs `mutex_`, and joining while holding it would then
    // deadlock.
    std::vector<OwnedThread> loops;
    {
      std::lock_guard lock(mutex_);
      loops.swap(loops_);
    }
    loops.clear();  // stop, then join
  }

  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<bool> pauses() {
    std::lock_guard lock(mutex_);
    return pauses_;
  }
  // What switching the entry answers; empty: it is switched.
  std::string autostart_refusal;
  std::vector<bool> autostarts() {
    std::lock_guard lock(mutex_);
    return autostarts_;
  }
  int forces() {
    std::lock_guard lock(mutex_);
    return forces_;
  }

  // These fields are set directly by the test, without the mutex, so they should be given their
  // values before a loop that reads them is running.
  AIEnginePtr engine;
  bool emit_fails = false;
  Result<std::vector<std::string>> remotes = std::vector<std::string>{};
  std::map<std::string, RemoteSpaceInfo> spaces;

 private:
  SharedDbPtr db_;
  // Guards the recorded calls and `loops_`.
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<bool> pauses_;
  std::vector<bool> autostarts_;
  int forces_ = 0;
  std::vector<OwnedThread> loops_;
};

// Puts together what a bot test needs: a temporary database, the recording host, the fake API and
// a configuration. A test can call handlers directly with `deps`, or start the bot through the
// host, whose loops `TearDown` ends.
class BotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    init_crypto(std::string(64, 'a'));
    std::string pattern = (std::filesystem::temp_directory_path() / "vk_telegram_XXXXXX").string();
    // `mkdtemp` writes the real name into `pattern`, which is why `dir_` is set after it.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    auto db = open_database(dir_ / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    db_ = make_shared_db(std::move(*db));
    host_ = std::make_shared<TestHost>(db_);
    ::setenv("VELTRIMAK_TELEGRAM_API_URL", api_.url().c_str(), 1);
    // The token has to be the one `api_` was built with, so both use `kBotToken`.
    config_ = std::make_shared<telegram::TelegramConfig>(
        telegram::TelegramConfig{kBotToken, dir_ / "inbox"});
  }
  void TearDown() override {
    // The order matters: the bot is interrupted, then its loops are joined, and only then is the
    // folder removed, so no loop is still working with the files in it.
    telegram::interrupt_telegram_bot();
    host_->stop_loops();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  void store(std::string_view key, std::string_view value) {
    auto r = with_db(*db_, [&](Database& db) { return set_setting(db, key, value); });
    ASSERT_TRUE(r.has_value()) << r.error();
  }
  std::optional<std::string> stored(std::string_view key) {
    auto r = with_db(*db_, [&](Database& db) { return get_setting(db, key); });
    // A failed read and a missing key both come back as no value, so this helper cannot tell them
    // apart.
    return r ? *r : std::nullopt;
  }

  // The handlers' inputs, without a running dispatcher.
  telegram::BotDependencies deps() {
    // Every call makes a new API client and new explorer sessions, while host, configuration and
    // buttons are shared. A test that needs explorer sessions to last across handler calls must
    // keep one result and reuse it.
    telegram::BotDependencies d;
    d.bot = std::make_shared<telegram::BotApi>(kBotToken, api_.url());
    d.host = host_;
    d.config = config_;
    d.explorer_sessions = std::make_shared<telegram::ExplorerSessions>();
    d.buttons = buttons_;
    return d;
  }

  // Every text and button the bot sent, in one string, for searches.
  std::string everything_sent() {
    std::string all;
    // Parameters are joined in their JSON form, so a quote or line break within a text appears
    // escaped and has to be searched for that way.
    for (auto& call : api_.calls()) all += call.params.dump() + "\n";
    return all;
  }

  std::filesystem::path dir_;
  SharedDbPtr db_;
  std::shared_ptr<TestHost> host_;
  // Created with the fixture object, before `SetUp` runs, so its address is available there.
  FakeBotApi api_{kBotToken};
  std::shared_ptr<telegram::TelegramConfig> config_;
  std::shared_ptr<telegram::ButtonStore> buttons_ = std::make_shared<telegram::ButtonStore>();
};

}  // namespace vk::test
