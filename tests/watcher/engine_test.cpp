// The watcher and the timers driving the real engine: orchestrator, queue
// workers and Debian's rclone with a local (alias) remote, and the file index.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "ai_engine/file_index.h"
#include "crypto/crypto.h"
#include "orchestrator/orchestrator.h"
#include "queue/queue.h"
#include "storage/accessors.h"
#include "storage/db.h"
#include "watcher/support.h"
#include "watcher/watcher.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Polls check every 20ms until it holds or limit has passed. The last call after the loop catches
// a condition that came true during the final sleep.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return check();
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rule and its target both take their names from id, so the files of rule rt are expected
// under remote/rt. The remote name dest has to match the section SetUp writes to rclone.conf.
SyncRule rule(std::string id, const fs::path& source, std::string mode) {
  SyncRule r;
  r.id = id;
  r.name = id;
  r.source_path = source.string();
  r.targets = {{"t-" + id, "dest", id, "alias", "dest", std::nullopt}};
  r.sync_mode = std::move(mode);
  r.interval_minutes = 1;
  r.strategy = "copy";
  r.filter_preset = "none";
  r.enabled = true;
  r.conflict_strategy = "keep_local";
  return r;
}

// Runs the whole chain on real threads: a test's producer_ sends into events_, engine_ turns the
// events into queue tasks, and workers_ carries them out with rclone. SetUp starts the workers,
// then the engine, and the test adds the producer; TearDown stops them in the opposite order.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = test::make_temp_dir("vk_engine_");
    setenv("APPDATA", root_.c_str(), 1);
    const fs::path data = root_ / "Veltrimak";
    remote_ = root_ / "remote";
    for (const fs::path& dir : {data, remote_, root_ / "rt", root_ / "iv"}) fs::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the config is complete on
    // disk before rclone can read it.
    std::ofstream(data / "rclone.conf") << "[dest]\ntype = alias\nremote = " << remote_.string() << "\n";
    log_.emplace(root_);
    init_crypto(compute_device_id());

    db_path_ = data / "veltrimak.db";
    auto db = open_database(db_path_);
    ASSERT_TRUE(db.has_value()) << db.error();
    for (const SyncRule& r : {rule("rt", root_ / "rt", "realtime"), rule("iv", root_ / "iv", "interval")}) {
      ASSERT_TRUE(insert_sync_rule(*db, r).has_value());
    }
    shared_ = make_shared_db(std::move(*db));
    queue_ = make_task_queue(db_path_);
    const RcloneContext rclone = rclone_context();
    // The lambda holds its own copies, since rclone is a local that is gone when SetUp returns.
    workers_ = std::jthread(
        [queue = queue_, rclone] { run_queue_workers(queue, rclone, WorkerOptions{}); });
    orchestrator_.emplace(queue_, shared_, rclone);
    orchestrator_->auto_index = auto_index;
    lookup_ = make_rule_lookup(shared_);
    engine_ = std::jthread([this] { run_orchestrator(*orchestrator_, *events_, lookup_); });
  }

  void TearDown() override {
    producer_ = std::jthread();  // stops the watcher or timer first
    // Closing the channel is what lets the orchestrator finish. It is joined before the queue
    // closes, so it can't push a task into a closed queue.
    events_->close();
    if (engine_.joinable()) engine_.join();
    queue_->close();
    if (workers_.joinable()) workers_.join();
    log_.reset();
    unsetenv("APPDATA");
    fs::remove_all(root_);
  }

  bool indexed(const fs::path& path) {
    return with_db(*shared_, [&](Database& db) {
      auto s = Statement::prepare(db, "SELECT COUNT(*) FROM file_index WHERE full_path = ?1");
      return s && s->bind_text(1, path.string()) && s->step() && s->column_int64(0).value_or(0) == 1;
    });
  }

  fs::path root_, remote_, db_path_;
  std::optional<test::LogLines> log_;
  SharedDbPtr shared_;
  std::shared_ptr<TaskQueue> queue_;
  std::optional<Orchestrator> orchestrator_;
  RuleLookup lookup_;
  EventSender events_ = std::make_shared<EventChannel>(kEventChannelSlots);
  // Declared last so that they are destroyed, and thereby joined, before the members their threads
  // use.
  std::jthread workers_, engine_, producer_;
};

TEST_F(EngineTest, ARealtimeChangeReachesTheRemoteThroughTheWatcher) {
  producer_ = spawn_watchers_task(watcher_args_for_rule(rule("rt", root_ / "rt", "realtime"), events_));
  // Waits until the watch is in place: a file written earlier might give no event of its own, and
  // the index check below depends on one.
  ASSERT_TRUE(eventually([&] { return !log_->with("Watcher activo para").empty(); }, 3s));
  const fs::path written = root_ / "rt" / "nota.txt";
  test::write_file(written, "contenido de la nota");
  const fs::path copied = remote_ / "rt" / "nota.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(copied); }, 15s));
  // The file can be visible before its content is complete, so the content is polled too.
  EXPECT_TRUE(eventually([&] { return read_all(copied) == "contenido de la nota"; }, 5s));
  // The watcher's own catch-up copy of the folder may have brought it
  // first; the file's event follows after the debounce and indexes it.
  EXPECT_TRUE(eventually([&] { return indexed(written); }, 5s));
}

TEST_F(EngineTest, AnIntervalRuleFires) {
  test::write_file(root_ / "iv" / "informe.txt", "informe");
  const TimerRule timer{"iv", root_ / "iv", {SyncModeKind::Interval, 1, {}}};
  // The task is given the jthread's own stop token, so resetting producer_ in TearDown ends it. No
  // watcher is started here, which leaves the timer as the one producer of events.
  producer_ = std::jthread([this, timer](std::stop_token stop) {
    interval_trigger_task(timer, 1, events_, stop, 200ms);
  });
  const fs::path copied = remote_ / "iv" / "informe.txt";
  ASSERT_TRUE(eventually([&] { return fs::exists(copied); }, 15s));
  EXPECT_EQ(read_all(copied), "informe");
}

}  // namespace
}  // namespace vk
