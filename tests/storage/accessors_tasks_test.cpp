/*
 * Checks the accessors for the task queue, the transfer history and the event log on a prepared
 * database. Tasks enter through enqueue_task, change state through update_task_status,
 * record_task_outcome and the bulk passes for shutdown and restart, and come back through
 * load_waiting_tasks and count_tasks. Plain SQL plants values the accessors would not write and
 * reads the stored text. Log messages are checked by keeping a LogCapture alive around the call
 * that writes them.
 */
#include <gtest/gtest.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "crypto/log_capture.h"
#include "storage/accessors.h"
#include "storage/db_fixture.h"

namespace vk {
namespace {

class TaskAccessorsTest : public test::PreparedDbTest {
 protected:
  void SetUp() override {
    // The base class opens `db`, so it has to run before the first SQL statement.
    PreparedDbTest::SetUp();
    // Connection #1 enforces foreign keys: tasks need their rule.
    sql("INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r1', 'n', '/s', '[]')");
  }

  std::vector<std::string> rows(const std::string& query) { return test::query_rows(db, query); }
};

// Status, retry count and last error stay at their defaults, which the first test sees stored as
// pending, 0 and NULL. The rule is the one SetUp plants; another rule_id would break the foreign
// key.
QueueTask sample_task(std::string id) {
  QueueTask task;
  task.id = std::move(id);
  task.rule_id = "r1";
  task.local_path = "/home/u/Fotos/a.jpg";
  task.target_remote = "gdrive";
  task.target_path = "Backup/Fotos/a.jpg";
  task.operation = "copy";
  task.created_at = "2025-03-01T09:15:02.123456789+00:00";
  task.conflict_strategy = "keep_local";
  return task;
}

TEST_F(TaskAccessorsTest, EnqueueInsertsThenUpdatesOnlyStatusRetriesAndError) {
  QueueTask task = sample_task("t1");
  // A name that is not UTF-8 keeps its bytes, or a later run would upload
  // another file (or none).
  task.local_path = std::string("/home/u/bad\xff.jpg");
  // A hex escape takes in all hex digits that follow it, so it ends here because of the dot. A
  // name going on with a digit or a letter from a to f would need the literal split.
  task.target_path = "Backup/bad\xff.jpg";
  ASSERT_TRUE(enqueue_task(db, task).has_value());
  EXPECT_EQ(rows("SELECT id, rule_id, local_path, target_remote, target_path, operation, status, "
                 "retry_count, max_retries, last_error, created_at FROM task_queue"),
            std::vector<std::string>{"t1|r1|/home/u/bad\xff.jpg|gdrive|Backup/bad\xff.jpg|"
                                     "copy|pending|0|5|NULL|2025-03-01T09:15:02.123456789+00:00"});
  auto waiting = load_waiting_tasks(db);
  ASSERT_TRUE(waiting.has_value()) << waiting.error();
  ASSERT_EQ(waiting->tasks.size(), 1u);
  // native() gives the path's bytes without a conversion, so the 0xff byte can be compared
  // directly.
  EXPECT_EQ(waiting->tasks[0].local_path.native(), "/home/u/bad\xff.jpg");
  EXPECT_EQ(waiting->tasks[0].target_path, "Backup/bad\xff.jpg");

  // The remote and the creation time differ as well, to show that a second write with the same id
  // ignores them: the row keeps "gdrive" and its 2025 time while status, retries and error change.
  QueueTask again = sample_task("t1");
  again.target_remote = "other";
  again.created_at = "2030-01-01T00:00:00+00:00";
  again.status = TaskStatus::RetryPending;
  again.retry_count = 2;
  again.last_error = "timeout";
  ASSERT_TRUE(enqueue_task(db, again).has_value());
  EXPECT_EQ(rows("SELECT target_remote, status, retry_count, last_error, created_at "
                 "FROM task_queue"),
            std::vector<std::string>{
                "gdrive|retry_pending|2|timeout|2025-03-01T09:15:02.123456789+00:00"});
}

// The mount a task was queued from is written with its row, kept by every
// later write of that row (a retry, a placement), and read back by each
// loader; a row without one (an earlier version's) or with a text that does
// not read back has none.
TEST_F(TaskAccessorsTest, MountKeyIsStoredWithTheRowAndKeptByLaterWrites) {
  // The device number is stored split as major:minor, so makedev(0, 61) becomes "0:61" in the text
  // below. 2147484171 is above the signed 32-bit maximum of 2147483647, so a narrower integer on
  // the way would change it.
  const MountKey card{"412", 2147484171, 0, makedev(0, 61), {}};
  QueueTask task = sample_task("t1");
  task.mount_key = card;
  ASSERT_TRUE(enqueue_task(db, task));
  ASSERT_TRUE(enqueue_task(db, sample_task("t2")));
  EXPECT_EQ(rows("SELECT id, mount_key FROM task_queue ORDER BY id"),
            (std::vector<std::string>{"t1|m1 412 2147484171 0:61 0", "t2|NULL"}));

  QueueTask retry = task;
  // A different key on the retry shows that the update leaves the stored one alone, rather than
  // writing the same text again.
  retry.mount_key = MountKey{"9", 0, 0, makedev(0, 70), {}};
  retry.status = TaskStatus::RetryPending;
  retry.retry_count = 1;
  ASSERT_TRUE(enqueue_task(db, retry));
  EXPECT_EQ(rows("SELECT status, mount_key FROM task_queue WHERE id = 't1'"),
            std::vector<std::string>{"retry_pending|m1 412 2147484171 0:61 0"});

  auto waiting = load_waiting_tasks(db);
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_EQ(waiting->tasks.size(), 2u);
  EXPECT_EQ(waiting->tasks[0].mount_key, card);
  EXPECT_EQ(waiting->tasks[1].mount_key, std::nullopt);
  // This text breaks off after its second part. The task still loads, with no mount, and is not
  // listed as unreadable.
  sql("UPDATE task_queue SET mount_key = 'm1 412' WHERE id = 't1'");
  waiting = load_waiting_tasks(db);
  ASSERT_TRUE(waiting) << waiting.error();
  ASSERT_EQ(waiting->tasks.size(), 2u);
  EXPECT_EQ(waiting->tasks[0].mount_key, std::nullopt);
  EXPECT_TRUE(waiting->unreadable.empty());

  // A path no member took keeps it too.
  task.target_remote = "pool-1";
  ASSERT_TRUE(store_unplaced_task(db, task));
  // The unplaced task ends as failed, and its row still carries the mount it was queued with.
  EXPECT_EQ(rows("SELECT status, mount_key FROM task_queue WHERE id = 't1'"),
            std::vector<std::string>{"failed|m1 412 2147484171 0:61 0"});
}

TEST_F(TaskAccessorsTest, StatusTextsMatchTheStoredForm) {
  // Each pair is checked in both directions. A status added to the enum has to be added here by
  // hand, as nothing ties the list to it.
  const std::pair<TaskStatus, std::string_view> cases[] = {
      {TaskStatus::Pending, "pending"},          {TaskStatus::InProgress, "in_progress"},
      {TaskStatus::Completed, "completed"},      {TaskStatus::RetryPending, "retry_pending"},
      {TaskStatus::Failed, "failed"},            {TaskStatus::Interrupted, "interrupted"},
  };
  for (const auto& [status, text] : cases) {
    EXPECT_EQ(task_status_text(status), text);
    EXPECT_EQ(task_status_from_text(text), status);
  }
  // The match is exact, so a capital letter gives no status.
  EXPECT_EQ(task_status_from_text("Pending"), std::nullopt);
}

TEST_F(TaskAccessorsTest, CompletionStampSurvivesLaterMoves) {
  ASSERT_TRUE(enqueue_task(db, sample_task("t1")).has_value());
  // The return value is the number of rows changed: 1 here, and 0 for the unknown id at the end.
  EXPECT_EQ(update_task_status(db, "t1", "in_progress", std::nullopt), 1);
  EXPECT_EQ(rows("SELECT completed_at FROM task_queue"), std::vector<std::string>{"NULL"});

  EXPECT_EQ(update_task_status(db, "t1", "completed", std::nullopt), 1);
  // The stamp is read once and kept, so that the later check compares with the very same text
  // instead of a new time.
  auto stamped = rows("SELECT completed_at FROM task_queue");
  ASSERT_EQ(stamped.size(), 1u);
  EXPECT_EQ(stamped[0].size(), 19u) << stamped[0];  // 2025-03-01 14:05:09

  // Moving on to failed changes status and error but neither clears nor renews completed_at.
  EXPECT_EQ(update_task_status(db, "t1", "failed", std::string("quota")), 1);
  EXPECT_EQ(rows("SELECT status, last_error, completed_at FROM task_queue"),
            std::vector<std::string>{"failed|quota|" + stamped[0]});
  EXPECT_EQ(update_task_status(db, "missing", "failed", std::nullopt), 0);
}

TEST_F(TaskAccessorsTest, ShutdownAndRestartPassesCountAndLog) {
  const TaskStatus statuses[] = {TaskStatus::InProgress, TaskStatus::InProgress,
                                 TaskStatus::InProgress, TaskStatus::Pending, TaskStatus::Failed};
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    QueueTask task = sample_task("t" + std::to_string(i));
    task.status = statuses[i];
    // A count other than 0 makes it visible whether the two passes reset it.
    task.retry_count = 3;
    ASSERT_TRUE(enqueue_task(db, task).has_value());
  }
  {
    // The block ends this capture before the next one starts, so each search sees the messages of
    // one pass.
    test::LogCapture log;
    EXPECT_EQ(mark_tasks_interrupted(db), 3);
    EXPECT_NE(log.text().find("Shutdown: 3 tareas marcadas como interrumpidas"), std::string::npos);
  }
  {
    test::LogCapture log;
    EXPECT_EQ(requeue_interrupted_tasks(db), 3);
    EXPECT_NE(log.text().find("Reinicio: 3 tareas interrumpidas re-encoladas"), std::string::npos);
  }
  // The three requeued tasks join the one that was pending all along, which gives 4. A minimum of
  // 3 means none of them lost its retry count.
  EXPECT_EQ(rows("SELECT status, COUNT(*), MIN(retry_count) FROM task_queue GROUP BY status "
                 "ORDER BY status"),
            (std::vector<std::string>{"failed|1|3", "pending|4|3"}));
  // With nothing left to move, both passes return 0 and write no message.
  test::LogCapture quiet;
  EXPECT_EQ(mark_tasks_interrupted(db), 0);
  EXPECT_EQ(requeue_interrupted_tasks(db), 0);
  EXPECT_EQ(quiet.text(), "");
}

TEST_F(TaskAccessorsTest, CountsAndWaitingRowsFollowTheStatus) {
  const TaskStatus statuses[] = {TaskStatus::InProgress, TaskStatus::RetryPending,
                                 TaskStatus::Pending,    TaskStatus::Failed,
                                 TaskStatus::Completed,  TaskStatus::Pending};
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    QueueTask task = sample_task("t" + std::to_string(i));
    task.status = statuses[i];
    // Days run backwards, from t0 on March 9 to t5 on March 4, so a higher index is an older task
    // and insertion order cannot pass for age order.
    task.created_at = "2025-03-0" + std::to_string(9 - i) + "T00:00:00+00:00";
    // Each its own file: a completed upload of the failed one's file would
    // settle that failure.
    task.local_path = "/home/u/Fotos/" + task.id + ".jpg";
    ASSERT_TRUE(enqueue_task(db, task).has_value());
  }
  const TaskCounts counts = count_tasks(db);
  // Active is the one in progress. Queued is t1, t2 and t5, since a task waiting for a retry
  // counts along with the pending ones.
  EXPECT_EQ(counts.active, 1u);
  EXPECT_EQ(counts.queued, 3u);
  EXPECT_EQ(counts.failed, 1u);

  // SQLite cannot turn 'many' into a number and keeps it as text in the INTEGER column. The loader
  // then sets t2 apart in `unreadable` and still returns the other two.
  sql("UPDATE task_queue SET retry_count = 'many' WHERE id = 't2'");
  auto waiting = load_waiting_tasks(db);
  ASSERT_TRUE(waiting) << waiting.error();
  std::vector<std::string> ids;
  for (const QueueTask& task : waiting->tasks) ids.push_back(task.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"t5", "t1"}));  // oldest first
  EXPECT_EQ(waiting->tasks[1].status, TaskStatus::RetryPending);
  EXPECT_EQ(waiting->unreadable.size(), 1u);

  EXPECT_EQ(reset_in_progress_tasks(db), 1);
  EXPECT_EQ(count_tasks(db).active, 0u);
  sql("DROP TABLE task_queue");
  // count_tasks has no error to return: with the table gone its counts are all zero.
  const TaskCounts none = count_tasks(db);
  EXPECT_EQ(none.active + none.queued + none.failed, 0u);
}

TEST_F(TaskAccessorsTest, OutcomeMovesTheTaskAndAddsItsHistoryRow) {
  ASSERT_TRUE(enqueue_task(db, sample_task("t1")).has_value());
  TransferRecord outcome{"t1", "a.jpg", "/home/u/Fotos/a.jpg", "gdrive", "failed", 10, 20,
                         std::string("quota")};
  // One call writes both tables: the task takes the status and error, and the history gets a row
  // with the size and duration as well.
  ASSERT_TRUE(record_task_outcome(db, outcome));
  EXPECT_EQ(rows("SELECT status, last_error FROM task_queue"),
            std::vector<std::string>{"failed|quota"});
  EXPECT_EQ(rows("SELECT task_id, status, size_bytes, duration_ms, error_message "
                 "FROM transfer_history"),
            std::vector<std::string>{"t1|failed|10|20|quota"});
  // No transaction may stay open on the connection after the call.
  EXPECT_FALSE(db.in_transaction());
}

TEST_F(TaskAccessorsTest, HistoryIsNewestFirstAndLimited) {
  TransferRecord ok{"t1", "a.jpg", "/x/a.jpg", "Mi Drive", "completed", 1234, 50, std::nullopt};
  TransferRecord bad{"t2", "b.jpg", "/x/b.jpg", "Mi Drive", "failed", 0, 7, "sin cuota"};
  ASSERT_TRUE(insert_transfer(db, ok).has_value());
  ASSERT_TRUE(insert_transfer(db, bad).has_value());
  // Both rows may have been stamped within the same second, so the times are set by hand to make
  // the order certain.
  sql("UPDATE transfer_history SET timestamp = '2025-01-01 00:00:00' WHERE task_id = 't1'");
  sql("UPDATE transfer_history SET timestamp = '2025-01-02 00:00:00' WHERE task_id = 't2'");

  auto all = load_transfer_history(db, 10);
  ASSERT_TRUE(all.has_value()) << all.error();
  EXPECT_EQ(serialize_transfer_entries(*all),
            R"([{"filename":"b.jpg","local_path":"/x/b.jpg","target_name":"Mi Drive",)"
            R"("status":"failed","timestamp":"2025-01-02 00:00:00","size_bytes":0,)"
            R"("error_message":"sin cuota"},)"
            R"({"filename":"a.jpg","local_path":"/x/a.jpg","target_name":"Mi Drive",)"
            R"("status":"completed","timestamp":"2025-01-01 00:00:00","size_bytes":1234,)"
            R"("error_message":null}])");
  EXPECT_EQ(load_transfer_history(db, 1)->size(), 1u);
  // A limit of 0 means no rows, not an unlimited list.
  EXPECT_TRUE(load_transfer_history(db, 0)->empty());
  // The serialized entries do not carry the duration, so it is read from the table itself.
  EXPECT_EQ(rows("SELECT duration_ms FROM transfer_history ORDER BY id"),
            (std::vector<std::string>{"50", "7"}));
}

TEST_F(TaskAccessorsTest, HistoryRefusesValuesSqliteCannotHold) {
  // SQLite integers are signed 64-bit, so 9223372036854775807 is the largest that fits. One more
  // is still a valid uint64_t, but stored it would turn negative.
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  TransferRecord edge{"t", "f", "/f", "n", "completed", kMax, kMax, std::nullopt};
  EXPECT_TRUE(insert_transfer(db, edge).has_value());
  edge.size_bytes = kMax + 1;
  EXPECT_FALSE(insert_transfer(db, edge).has_value());
  // The size goes back to an allowed value so that the duration alone causes the second refusal.
  edge.size_bytes = 1;
  edge.duration_ms = kMax + 1;
  EXPECT_FALSE(insert_transfer(db, edge).has_value());
  // Only the edge row is there: the two refused calls left nothing behind.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM transfer_history"), std::vector<std::string>{"1"});

  // A row the history cannot map fails the whole read, never a partial list.
  sql("INSERT INTO transfer_history (task_id, filename, local_path, target_name, status, "
      "size_bytes) VALUES ('t', 'f', '/f', 'n', 'failed', NULL)");
  EXPECT_FALSE(load_transfer_history(db, 10).has_value());
}

TEST_F(TaskAccessorsTest, PurgeRemovesOnlyRowsOlderThanTheAge) {
  // Ages are taken from the current time, one day to either side of the 7-day limit, so the test
  // does not depend on the date it runs.
  sql("INSERT INTO event_logs (level, module, message, timestamp) VALUES "
      "('WARN', 'm', 'old', datetime('now', '-8 days')), "
      "('WARN', 'm', 'recent', datetime('now', '-6 days'))");
  test::LogCapture log;
  EXPECT_EQ(purge_old_event_logs(db, 7), 1);
  EXPECT_NE(log.text().find("Limpieza de logs: 1 entradas eliminadas (>7d)"), std::string::npos);
  EXPECT_EQ(rows("SELECT message FROM event_logs"), std::vector<std::string>{"recent"});
  EXPECT_EQ(purge_old_event_logs(db, 7), 0);
}

}  // namespace
}  // namespace vk
