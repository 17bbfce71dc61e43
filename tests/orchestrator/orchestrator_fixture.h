// The orchestrator with its own connection #1, the index hook and the
// deletions' spawner captured, over the engine fixture's remotes.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/orchestrator.h"
#include "queue/engine_fixture.h"

namespace vk {

// Tests either call handle() on their own thread or run the loop with start_orchestrator().
// Captured deletions really run, each on a thread in spawned, so call join_spawned() before
// checking what they did.
class OrchestratorTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    auto second = open_database(db_path());
    ASSERT_TRUE(second.has_value()) << second.error();
    shared = make_shared_db(std::move(*second));
    orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone);
    // Records the call instead of indexing; the two vectors grow together, so indexed[i] belongs
    // to index_events[i].
    orchestrator->auto_index = [this](SharedDb&, const std::string& rule_id,
                                      const OrchestratorEvent& e) {
      indexed.push_back(rule_id);
      index_events.push_back(e);
    };
    orchestrator->spawn_deletion = [this](DeletionRun run) {
      std::lock_guard lock(spawned_mutex);
      spawned.emplace_back(std::move(run.work));
    };
    lookup = make_rule_lookup(shared);
  }

  void TearDown() override {
    // The loop may still spawn deletions, so it ends first; the deletions are joined before the
    // base they work on is torn down.
    stop_orchestrator();
    join_spawned();
    EngineTest::TearDown();
  }

  void join_spawned() {
    std::lock_guard lock(spawned_mutex);
    // Destroying a jthread requests its stop and joins it. The lock is held meanwhile, so a run
    // must not spawn another deletion.
    spawned.clear();
  }

  static OrchestratorEvent event(const std::string& rule, OrchestratorEventKind kind,
                                 std::vector<std::filesystem::path> paths) {
    return OrchestratorEvent{rule, kind, std::move(paths)};
  }
  void handle(const OrchestratorEvent& e) { handle_event(*orchestrator, e, lookup); }

  // The tasks sent so far (no workers run in these tests).
  std::vector<QueueTask> sent() {
    std::vector<QueueTask> tasks;
    // A zero wait takes only what is already queued, so a second call returns just the tasks sent
    // since.
    while (auto task = queue->channel()->receive_for(std::chrono::milliseconds(0)))
      tasks.push_back(std::move(*task));
    return tasks;
  }

  void start_orchestrator() {
    events = std::make_shared<EventChannel>(kEventChannelSlots);
    loop = std::jthread([this] { run_orchestrator(*orchestrator, *events, lookup); });
  }
  void stop_orchestrator() {
    // Closing comes before the join because it is what ends the loop. Both checks let TearDown
    // call this for a test that never started the loop.
    if (events) events->close();
    if (loop.joinable()) loop.join();
  }

  // The bytes as SQLite's hex() writes them.
  static std::string hex_of(std::string_view bytes) {
    std::string hex;
    // unsigned char keeps bytes above 7F from turning negative: the bytes C3 91 give "C391".
    for (unsigned char c : bytes) hex += fmt::format("{:02X}", c);
    return hex;
  }

  void pool_of_a_and_b() {
    sql("INSERT INTO jbods (id, name) VALUES ('jbod_1', 'Pool');"
        "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES "
        "('jbod_1', 'A', 0), ('jbod_1', 'B', 1)");
  }

  SharedDbPtr shared;
  std::unique_ptr<Orchestrator> orchestrator;
  RuleLookup lookup;
  std::vector<std::string> indexed;
  std::vector<OrchestratorEvent> index_events;
  std::mutex spawned_mutex;
  std::vector<std::jthread> spawned;
  std::shared_ptr<EventChannel> events;
  std::jthread loop;
};

}  // namespace vk
