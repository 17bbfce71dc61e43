// Uploads whose attempts ran out on a connection problem, sent again when
// their remote answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "queue/engine_fixture.h"

namespace vk {
namespace {

constexpr const char* kConnectionAdvice = "Problema de conexión. Se reintentará automáticamente.";

class StalledTasksTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    make_rule("r1", {target("A", "Backup")});
  }

  // A failed row as the job leaves it; `at` orders the rows in time.
  void plant_failed(const std::string& id, const std::string& file, int at,
                    const std::string& remote = "A", int retry_count = 5,
                    const std::string& error = kConnectionAdvice) {
    if (!std::filesystem::exists(source() / file)) test::write_file(source() / file, id);
    sql(fmt::format(
        "INSERT INTO task_queue (id, rule_id, local_path, target_remote, "
        "target_path, operation, status, retry_count, max_retries, last_error, "
        "created_at) VALUES ('{}', 'r1', '{}', '{}', 'Backup/{}', 'copy', 'failed', "
        "{}, 5, '{}', '2025-01-01T00:{:02}:{:02}+00:00')",
        id, (source() / file).string(), remote, file, retry_count, error, at / 60, at % 60));
  }

  std::vector<std::string> sent_ids(std::size_t count) {
    std::vector<std::string> ids;
    while (ids.size() < count) {
      auto task = queue->channel()->receive_for(std::chrono::seconds(5));
      if (!task) break;
      ids.push_back(task->id);
    }
    return ids;
  }
};

// Which failed rows go again: only those that used up their attempts on a
// connection problem, that nothing later replaced and that still fit.
TEST_F(StalledTasksTest, OnlyRowsStalledOnTheConnectionOfThatRemoteGoAgain) {
  plant_failed("old", "a.txt", 1);
  plant_failed("other_remote", "b.txt", 2, "B");
  plant_failed("attempts_left", "c.txt", 3, "A", 2);
  plant_failed("other_error", "d.txt", 4, "A", 5,
               "No tienes permisos para acceder a esta carpeta o archivo.");
  plant_failed("replaced", "e.txt", 5);
  plant_failed("replacement", "e.txt", 6, "A", 0, "otra cosa");
  plant_failed("unfit", "f.txt", 7);
  plant_failed("newest", "g.txt", 8);

  std::vector<std::string> checked;
  StalledTasks stalled(queue, [&](Database&, QueueTask& task) {
    checked.push_back(task.id);
    task.conflict_strategy = "keep_newest";
    return task.id != "unfit";
  });
  EXPECT_EQ(stalled.remote_answered("A"), 2u);
  EXPECT_EQ(checked, (std::vector<std::string>{"old", "unfit", "newest"}));

  std::vector<std::string> got;
  for (int i = 0; i < 2; ++i) {
    auto task = queue->channel()->receive_for(std::chrono::seconds(5));
    ASSERT_TRUE(task.has_value());
    EXPECT_EQ(task->retry_count, 5u);  // one attempt, no new series
    EXPECT_EQ(task->conflict_strategy, "keep_newest");
    got.push_back(task->id);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"old", "newest"}));
  EXPECT_EQ(
      rows("SELECT id, status, retry_count FROM task_queue ORDER BY created_at"),
      (std::vector<std::string>{"old|pending|5", "other_remote|failed|5", "attempts_left|failed|2",
                                "other_error|failed|5", "replaced|failed|5", "replacement|failed|0",
                                "unfit|failed|5", "newest|pending|5"}));
}

// A hundred at a time, oldest first, and the next hundred only once the
// last have left `pending`.
TEST_F(StalledTasksTest, BatchesOfAHundredOneAtATime) {
  for (int i = 0; i < 150; ++i) plant_failed(fmt::format("t{:03}", i), fmt::format("f{}", i), i);
  StalledTasks stalled(queue, {});
  EXPECT_EQ(stalled.remote_answered("A"), 100u);
  const auto first = sent_ids(100);
  ASSERT_EQ(first.size(), 100u);
  EXPECT_EQ(first.front(), "t000");
  EXPECT_EQ(first.back(), "t099");
  EXPECT_EQ(stalled.remote_answered("A"), 0u);  // the batch still waits

  sql("UPDATE task_queue SET status = 'in_progress' WHERE id = 't000'");
  EXPECT_EQ(stalled.remote_answered("A"), 0u);
  sql("UPDATE task_queue SET status = 'completed' WHERE status IN ('pending', 'in_progress')");
  EXPECT_EQ(stalled.remote_answered("A"), 50u);
  const auto second = sent_ids(50);
  ASSERT_EQ(second.size(), 50u);
  EXPECT_EQ(second.front(), "t100");
}

// The whole road: an outage longer than every attempt ends the upload
// `failed`; once the remote is back, the next upload that reaches it brings
// the failed one along.
TEST_F(StalledTasksTest, UploadFailedInAnOutageGoesOnceTheRemoteAnswers) {
  const auto down = root() / "down";
  test::write_file(down, "");
  fake_rclone("if [ \"$1\" = copyto ] && [ -e '" + down.string() +
              "' ]; then echo 'ERROR : dial tcp 127.0.0.1:1: connect: connection refused' >&2; "
              "exit 1; fi");
  auto stalled = std::make_shared<StalledTasks>(queue, [](Database&, QueueTask&) { return true; });
  WorkerOptions options = fast_options();
  options.on_outcome = [stalled](const JobOutcome& outcome) {
    if (outcome.end == JobEnd::Completed && outcome.transferred)
      stalled->remote_answered(outcome.task.target_remote);
  };
  start_workers(options);

  test::write_file(source() / "informe.txt", "primera versión");
  QueueTask task = make_task("r1", source() / "informe.txt", "A", "Backup/informe.txt");
  ASSERT_TRUE(queue->enqueue(task).has_value());
  ASSERT_TRUE(wait_status(task.id, "failed"));
  EXPECT_EQ(one("SELECT retry_count, last_error FROM task_queue WHERE id = '" + task.id + "'"),
            std::string("5|") + kConnectionAdvice);
  EXPECT_FALSE(std::filesystem::exists(remote_dir("A") / "Backup/informe.txt"));

  std::filesystem::remove(down);
  test::write_file(source() / "nuevo.txt", "otro");
  ASSERT_TRUE(
      queue->enqueue(make_task("r1", source() / "nuevo.txt", "A", "Backup/nuevo.txt")).has_value());
  ASSERT_TRUE(wait_status(task.id, "completed"));
  EXPECT_EQ(test::read_file(remote_dir("A") / "Backup/informe.txt"), "primera versión");
}

}  // namespace
}  // namespace vk
