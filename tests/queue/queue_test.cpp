// The queue handle (row, then channel) and the rows an earlier run left.
#include <gtest/gtest.h>

#include "queue/engine_fixture.h"

namespace vk {
namespace {

class QueueTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    make_rule("r1", {target("A", "Backup")}, "copy", "keep_both");
  }

  // A row as an earlier run of the program would have left it.
  void plant_row(const std::string& id, const std::string& file, const std::string& status,
                 int retry_count = 0, const std::string& rule = "r1") {
    test::write_file(source() / file, "datos de " + id);
    // With the mount its file is on, as this version stores a row.
    const std::optional<MountKey> mount = path_mount_key(source() / file);
    ASSERT_TRUE(mount);
    sql("INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, status, "
        "retry_count, created_at, mount_key) VALUES ('" +
        id + "', '" + rule + "', '" + (source() / file).string() + "', 'A', 'Backup/" + file +
        "', '" + status + "', " + std::to_string(retry_count) + ", '2025-01-01T00:00:0" +
        std::to_string(seq_++) + "+00:00', '" + mount_key_text(*mount) + "')");
  }

  int seq_ = 0;
};

TEST_F(QueueTest, EnqueueStoresThenSends) {
  QueueTask task = make_task("r1", source() / "a.txt", "A", "Backup/a.txt");
  ASSERT_TRUE(queue->enqueue(task).has_value());
  EXPECT_EQ(one("SELECT rule_id, target_remote, target_path, operation, status, retry_count, "
                "max_retries, last_error, created_at FROM task_queue"),
            "r1|A|Backup/a.txt|copy|pending|0|5|NULL|" + task.created_at);
  auto sent = queue->channel()->receive_for(std::chrono::milliseconds(0));
  ASSERT_TRUE(sent.has_value());
  EXPECT_EQ(sent->id, task.id);
}

TEST_F(QueueTest, EnqueueOfAKnownIdChangesOnlyStatusRetriesAndError) {
  QueueTask task = make_task("r1", source() / "a.txt", "A", "Backup/a.txt");
  ASSERT_TRUE(queue->enqueue(task).has_value());
  task.target_path = "Otro/sitio";
  task.status = TaskStatus::RetryPending;
  task.retry_count = 2;
  task.last_error = "fallo";
  ASSERT_TRUE(queue->enqueue(task).has_value());
  EXPECT_EQ(one("SELECT target_path, status, retry_count, last_error FROM task_queue"),
            "Backup/a.txt|retry_pending|2|fallo");
}

TEST_F(QueueTest, ClosedQueueRefusesAfterStoringTheRow) {
  queue->close();
  QueueTask task = make_task("r1", source() / "a.txt", "A", "Backup/a.txt");
  auto sent = queue->enqueue(task);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), "Error al encolar tarea: channel closed");
  EXPECT_EQ(status_of(task.id), "pending");
}

TEST_F(QueueTest, UnopenableDatabaseStillSendsTheTask) {
  TaskQueue elsewhere(std::make_shared<TaskChannel>(4), root() / "missing-dir" / "x.db");
  ASSERT_TRUE(elsewhere.enqueue(make_task("r1", source() / "a.txt", "A", "x")).has_value());
  EXPECT_EQ(elsewhere.channel()->size(), 1u);
}

TEST_F(QueueTest, DelayedSendArrivesAndIsDroppedWhenClosedFirst) {
  QueueTask soon = make_task("r1", source() / "a.txt", "A", "a");
  queue->enqueue_after(soon, std::chrono::milliseconds(50));
  EXPECT_TRUE(test::wait_for([&] { return queue->channel()->size() == 1; },
                             std::chrono::seconds(5)));
  QueueTask late = make_task("r1", source() / "b.txt", "A", "b");
  queue->enqueue_after(late, std::chrono::hours(1));
  queue->close();  // must not wait for the hour
  EXPECT_EQ(status_of(late.id), "<none>");
}

TEST_F(QueueTest, RestartRunsInterruptedCrashedAndPendingRowsOnce) {
  plant_row("interrupted", "i.txt", "interrupted");
  plant_row("crashed", "c.txt", "in_progress");
  plant_row("pending", "p.txt", "pending");
  plant_row("waiting", "w.txt", "retry_pending", 2);
  plant_row("done", "d.txt", "completed");
  // What start-up does before the workers run, then after.
  ASSERT_EQ(requeue_interrupted_tasks(db).value_or(-1), 1);
  ASSERT_EQ(reclaim_crashed_tasks(db).value_or(-1), 1);
  start_workers();
  std::vector<std::uint32_t> delays;
  auto requeued = requeue_stored_tasks(*queue, db, [&](std::uint32_t n) {
    delays.push_back(n);
    return std::chrono::seconds(0);
  });
  ASSERT_TRUE(requeued.has_value()) << requeued.error();
  EXPECT_EQ(*requeued, 4u);
  EXPECT_EQ(delays, std::vector<std::uint32_t>{2});
  ASSERT_TRUE(wait_idle());

  EXPECT_EQ(rows("SELECT id, status, retry_count FROM task_queue ORDER BY id"),
            (std::vector<std::string>{"crashed|completed|0", "done|completed|0",
                                      "interrupted|completed|0", "pending|completed|0",
                                      "waiting|completed|2"}));
  EXPECT_EQ(rows("SELECT task_id, COUNT(*) FROM transfer_history GROUP BY task_id ORDER BY 1"),
            (std::vector<std::string>{"crashed|1", "interrupted|1", "pending|1", "waiting|1"}));
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/w.txt"), "datos de waiting");
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/d.txt"));
}

TEST_F(QueueTest, StoredRowsTakeTheRulesCurrentStrategyAndKeepTheirAttempts) {
  plant_row("p1", "p.txt", "pending", 3);
  sql("PRAGMA foreign_keys = OFF");  // a row whose rule went away behind the engine's back
  plant_row("orphan", "o.txt", "pending", 0, "gone");
  auto tasks = load_stored_tasks(db);
  ASSERT_TRUE(tasks.has_value()) << tasks.error();
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].id, "p1");
  EXPECT_EQ((*tasks)[0].conflict_strategy, "keep_both");
  EXPECT_EQ((*tasks)[0].retry_count, 3u);
  EXPECT_EQ((*tasks)[0].max_retries, 5u);
  EXPECT_EQ((*tasks)[0].local_path, source() / "p.txt");
  // Its rule is gone, and with it the row, as the rule's deletion takes the
  // others: no failure is left to count.
  EXPECT_EQ(status_of("orphan"), "<none>");
}

// A row keeps the member a pool chose; the pool is the rule's target whose
// members hold it, and it is what tells two tasks of one copy apart.
TEST_F(QueueTest, StoredRowsOfAPoolMemberTakeTheirPoolAgain) {
  sql("INSERT INTO jbods (id, name) VALUES ('jbod_1', 'Pool');"
      "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES ('jbod_1', 'A', 0)");
  make_rule("r2", {target("C", "Otra"), target("Pool", "Backup", "jbod_1")});
  plant_row("member", "m.txt", "pending", 0, "r2");
  plant_row("plain", "p.txt", "pending", 0, "r1");
  auto tasks = load_stored_tasks(db);
  ASSERT_TRUE(tasks.has_value()) << tasks.error();
  ASSERT_EQ(tasks->size(), 2u);
  EXPECT_EQ((*tasks)[0].target_pool, "jbod_1");
  EXPECT_EQ((*tasks)[1].target_pool, "");
}

}  // namespace
}  // namespace vk
