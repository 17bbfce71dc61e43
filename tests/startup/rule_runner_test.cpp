// Saving, disabling, moving and deleting a rule through the commands while
// the program's rule runner is registered: the watcher follows at once.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "commands/command_fixture.h"
#include "startup/rule_runner_impl.h"

namespace vk {
namespace {

using namespace std::chrono_literals;

class LiveRules : public testing_support::CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    runner_ = std::make_shared<LiveRuleRunner>(state_->event_tx);
    dispatcher_.managed.manage<RuleRunner>(runner_);
    ASSERT_TRUE(call("create_jbod", R"({"name":"Pool"})").has_value());
  }
  void TearDown() override {
    runner_->stop_all();
    CommandFixture::TearDown();
  }

  std::filesystem::path folder(const std::string& name) {
    auto path = dir_ / name;
    std::filesystem::create_directories(path);
    return path;
  }

  static constexpr std::string_view kPoolTarget =
      R"({"id":"t1","remote_name":"","remote_path":"Fotos","protocol":"jbod","display_name":"Pool","jbod_id":"jbod_1"})";

  void save(const std::filesystem::path& source, bool enabled, const std::string& mode = "realtime",
            std::string_view targets = kPoolTarget) {
    const std::string rule = fmt::format(
        R"({{"id":"r1","name":"Fotos","source_path":{},"targets":[{}],)"
        R"("sync_mode":"{}","strategy":"copy","filter_preset":"none","custom_excludes":[],)"
        R"("encryption_enabled":false,"enabled":{},"conflict_strategy":"keep_local"}})",
        Json(source.string()).dump(), targets, mode, enabled ? "true" : "false");
    auto saved = call("save_sync_rule", R"({"rule":)" + rule + "}");
    ASSERT_TRUE(saved.has_value()) << saved.error();
  }

  // Keeps writing new files in `where` until the rule reports one of them
  // (the watch is set up on its own thread, so the first may come too early).
  bool reports_changes_in(const std::filesystem::path& where) {
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::ofstream(where / fmt::format("file-{}.txt", attempt)) << "data";
      const auto until = std::chrono::steady_clock::now() + 3s;
      while (std::chrono::steady_clock::now() < until) {
        auto event = state_->event_tx->receive_for(200ms);
        if (event && event->rule_id == "r1" && !event->paths.empty() &&
            event->paths.front().parent_path() == where) {
          return true;
        }
      }
    }
    return false;
  }

  // Nothing arrives about `where` for a change made now, after the debounce
  // (another folder's watcher may still send its catch-up).
  bool silent_after_change_in(const std::filesystem::path& where) {
    while (state_->event_tx->receive_for(10ms)) {
    }
    std::ofstream(where / "quiet.txt") << "data";
    const auto until = std::chrono::steady_clock::now() + 3500ms;
    while (std::chrono::steady_clock::now() < until) {
      auto event = state_->event_tx->receive_for(100ms);
      if (!event) continue;
      for (const auto& path : event->paths) {
        if (path == where || path.parent_path() == where) return false;
      }
    }
    return true;
  }

  // The whole-folder event a watcher sends once its watch is in place.
  bool catches_up(const std::filesystem::path& where) {
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      auto event = state_->event_tx->receive_for(100ms);
      if (event && event->rule_id == "r1" && event->kind == OrchestratorEventKind::Changed &&
          event->paths == std::vector<std::filesystem::path>{where}) {
        return true;
      }
    }
    return false;
  }

  std::shared_ptr<LiveRuleRunner> runner_;
};

TEST_F(LiveRules, EnablingDisablingAndDeletingApplyAtOnce) {
  const auto photos = folder("photos");
  save(photos, false);
  EXPECT_TRUE(silent_after_change_in(photos)) << "a disabled rule has no watcher";

  save(photos, true);
  EXPECT_TRUE(catches_up(photos)) << "enabling copies what the folder already holds";
  EXPECT_TRUE(reports_changes_in(photos)) << "enabling starts the watcher without a restart";

  save(photos, false);
  EXPECT_TRUE(silent_after_change_in(photos)) << "disabling stops it";

  save(photos, true);
  ASSERT_TRUE(reports_changes_in(photos));
  ASSERT_TRUE(call("delete_sync_rule", R"({"ruleId":"r1"})").has_value());
  EXPECT_TRUE(silent_after_change_in(photos)) << "deleting stops it";
}

TEST_F(LiveRules, MovingTheFolderWatchesOnlyTheNewOne) {
  const auto before = folder("before");
  const auto after = folder("after");
  save(before, true);
  ASSERT_TRUE(reports_changes_in(before));

  save(after, true);
  EXPECT_TRUE(catches_up(after)) << "the new folder is copied as it is";
  EXPECT_TRUE(silent_after_change_in(before));
  EXPECT_TRUE(reports_changes_in(after));
}

// Where the rule sends is part of what its watcher was started from: the
// restart's first copy brings every file to the targets as they now are.
// What only names a target (its id, its shown name) restarts nothing.
TEST_F(LiveRules, ASaveThatChangesWhereFilesGoRestartsTheWatcher) {
  ASSERT_TRUE(call("create_jbod", R"({"name":"Pool 2"})").has_value());
  const auto photos = folder("photos");
  const std::string other_pool =
      R"({"id":"t1","remote_name":"","remote_path":"Fotos","protocol":"jbod","display_name":"Pool 2","jbod_id":"jbod_2"})";
  const std::string second_target =
      R"({"id":"t2","remote_name":"","remote_path":"Copia","protocol":"jbod","display_name":"Pool 2","jbod_id":"jbod_2"})";
  const struct {
    std::string what;
    std::string targets;
    bool restarts;
  } cases[] = {
      {"another cloud folder",
       R"({"id":"t1","remote_name":"","remote_path":"Fotos/2026","protocol":"jbod","display_name":"Pool","jbod_id":"jbod_1"})",
       true},
      {"another pool", other_pool, true},
      {"a target added", std::string(kPoolTarget) + "," + second_target, true},
      {"the pool ticked again",
       R"({"id":"t9","remote_name":"","remote_path":"Fotos","protocol":"jbod","display_name":"Mi pool","jbod_id":"jbod_1"})",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(call("delete_sync_rule", R"({"ruleId":"r1"})").has_value());
    save(photos, true);
    ASSERT_TRUE(catches_up(photos));
    save(photos, true, "realtime", c.targets);
    EXPECT_EQ(catches_up(photos), c.restarts);
    EXPECT_TRUE(reports_changes_in(photos)) << "the rule is still watched";
  }
}

TEST_F(LiveRules, SwitchingToManualOrResettingStopsTheWatcher) {
  const auto photos = folder("photos");
  save(photos, true);
  ASSERT_TRUE(reports_changes_in(photos));
  save(photos, true, "manual");
  EXPECT_TRUE(silent_after_change_in(photos)) << "a manual rule runs only when asked";

  save(photos, true);
  ASSERT_TRUE(reports_changes_in(photos));
  auto reset = call("hard_reset");
  ASSERT_TRUE(reset.has_value()) << reset.error();
  EXPECT_TRUE(silent_after_change_in(photos)) << "a reset forgets every rule";
}

// With the orchestrator's channel full, a watcher waits for room; switching
// its rule off, deleting a rule and the program's end still answer at once,
// and the removal the watcher was handing on goes to `unsent`.
TEST_F(LiveRules, AFullEventChannelHoldsNoSaveDeletionOrEnd) {
  struct Unsent {
    std::mutex mutex;
    std::vector<OrchestratorEvent> events;
  };
  auto unsent = std::make_shared<Unsent>();
  runner_ = std::make_shared<LiveRuleRunner>(state_->event_tx, [unsent](OrchestratorEvent event) {
    std::lock_guard lock(unsent->mutex);
    unsent->events.push_back(std::move(event));
  });
  dispatcher_.managed.manage<RuleRunner>(runner_);
  const auto photos = folder("photos");
  std::ofstream(photos / "a.txt") << "x";
  save(photos, true);
  ASSERT_TRUE(catches_up(photos));
  while (
      state_->event_tx->try_send(OrchestratorEvent{"otra", OrchestratorEventKind::Changed, {}})) {
  }
  std::filesystem::remove(photos / "a.txt");
  std::this_thread::sleep_for(3s);  // past the debounce: the removal waits for room
  // What must answer, each tried with a bound; a failure drains the channel
  // so that the test still ends.
  const auto answers = [&](const std::function<void()>& action) {
    auto done = std::async(std::launch::async, action);
    if (done.wait_for(5s) == std::future_status::ready) return true;
    while (state_->event_tx->receive_for(100ms)) {
    }
    return false;
  };
  EXPECT_TRUE(answers([&] { save(photos, false); })) << "switching the rule off";
  const auto removal_unsent = [&] {
    std::lock_guard lock(unsent->mutex);
    return std::ranges::any_of(unsent->events, [&](const OrchestratorEvent& event) {
      return event.kind == OrchestratorEventKind::Removed &&
             event.paths == std::vector<std::filesystem::path>{photos / "a.txt"};
    });
  };
  for (int i = 0; i < 100 && !removal_unsent(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(removal_unsent());

  save(photos, true);  // its first copy waits for room
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(answers([&] { ASSERT_TRUE(call("delete_sync_rule", R"({"ruleId":"r1"})")); }))
      << "deleting the rule";
  save(photos, true);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(answers([&] { EXPECT_TRUE(runner_->shut_down(StopClock::now() + 5s)); }))
      << "the program's end";
  EXPECT_EQ(state_->event_tx->size(), kEventChannelSlots);
}

}  // namespace
}  // namespace vk
