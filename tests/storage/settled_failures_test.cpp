#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "storage/accessors.h"
#include "storage/db_fixture.h"

namespace vk {
namespace {

// One failed upload of /home/u/Docs/sub/a.txt (rule r1 on /home/u/Docs, its
// target the remote "solo" at "Backup"), then what ran after it.
class SettledFailures : public test::PreparedDbTest {
 protected:
  void SetUp() override {
    PreparedDbTest::SetUp();
    sql("INSERT INTO sync_rules (id, name, source_path, targets) VALUES "
        "('r1', 'Docs', '/home/u/Docs/', '[]'), ('r2', 'Other', '/home/u', '[]');"
        "INSERT INTO jbods (id, name) VALUES ('jbod_1', 'P');"
        "INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES "
        "('jbod_1', 'm1', 0), ('jbod_1', 'm2', 1);"
        "INSERT INTO sent_folders (id, rule_id, identity) VALUES (1, 'r1', 'uuid:docs')");
  }

  // A task row; the rows are made in the order of the calls.
  static std::string task(const std::string& id, const std::string& rule, const std::string& path,
                          const std::string& remote, const std::string& target,
                          const std::string& status) {
    return "INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, status) "
           "VALUES ('" +
           id + "', '" + rule + "', '" + path + "', '" + remote + "', '" + target + "', '" +
           status + "');";
  }
  // The record's entry of a file that rule r1 sent to `remote`, by default
  // just now (after every row made so far).
  static std::string sent(const std::string& path, const std::string& remote,
                          const std::string& at = "now") {
    return "INSERT INTO sent_files (rule_id, folder_id, remote, local_path, cloud_path, sent_at) "
           "VALUES ('r1', 1, '" +
           remote + "', '" + path + "', 'x', strftime('%Y-%m-%dT%H:%M:%S+00:00', '" + at + "'));";
  }
  static std::string history(const std::string& task_id, const std::string& path,
                             const std::string& remote, const std::string& status) {
    return "INSERT INTO transfer_history (task_id, filename, local_path, target_name, status) "
           "VALUES ('" +
           task_id + "', 'a.txt', '" + path + "', '" + remote + "', '" + status + "');";
  }
};

constexpr const char* kFile = "/home/u/Docs/sub/a.txt";

TEST_F(SettledFailures, AFailedRowCountsUntilItsFileIsSentToTheSameTarget) {
  const std::string failed = task("f", "r1", kFile, "solo", "Backup/sub/a.txt", "failed") +
                             history("f", kFile, "solo", "failed");
  struct Case {
    const char* what;
    std::string before;  // rows made before the failed one
    std::string after;   // rows made after it
    std::uint32_t counted;
  };
  const Case cases[] = {
      {"nothing ran since", "", "", 1},
      {"its own upload completed later", "",
       task("n", "r1", kFile, "solo", "Backup/sub/a.txt", "completed"), 0},
      {"a later upload still waits", "",
       task("n", "r1", kFile, "solo", "Backup/sub/a.txt", "pending"), 1},
      {"an upload completed before it failed",
       task("n", "r1", kFile, "solo", "Backup/sub/a.txt", "completed"), "", 1},
      {"the same file of another rule was sent", "",
       task("n", "r2", kFile, "solo", "Docs/sub/a.txt", "completed"), 1},
      {"the same file was sent to another remote", "",
       task("n", "r1", kFile, "other", "Backup/sub/a.txt", "completed"), 1},
      {"the same file was sent to another remote path", "",
       task("n", "r1", kFile, "solo", "Elsewhere/sub/a.txt", "completed"), 1},
      {"a copy of its folder completed", "",
       task("c", "r1", "/home/u/Docs/sub", "solo", "Backup/sub", "completed") +
           history("c", "/home/u/Docs/sub", "solo", "completed") + sent(kFile, "solo"),
       0},
      {"a copy of its folder completed without it (gone, or another disk there)", "",
       task("c", "r1", "/home/u/Docs/sub", "solo", "Backup/sub", "completed") +
           history("c", "/home/u/Docs/sub", "solo", "completed"),
       1},
      {"a copy of its folder completed, the file sent only before it", "",
       task("c", "r1", "/home/u/Docs/sub", "solo", "Backup/sub", "completed") +
           sent(kFile, "solo", "2000-01-01 00:00:00"),
       1},
      {"a copy of its folder completed, the file sent to another remote", "",
       task("c", "r1", "/home/u/Docs/sub", "solo", "Backup/sub", "completed") +
           sent(kFile, "other"),
       1},
      {"a copy of the whole rule (its folder as typed) completed", "",
       task("c", "r1", "/home/u/Docs/", "solo", "Backup", "completed") + sent(kFile, "solo"), 0},
      {"a copy of the whole rule to the remote's root completed", "",
       task("c", "r1", "/home/u/Docs/", "solo", "/", "completed") + sent(kFile, "solo"), 1},
      {"a copy of the folder that left the file out", "",
       task("c", "r1", "/home/u/Docs/sub", "solo", "Backup/sub", "completed") +
           history("c", "/home/u/Docs/sub", "solo", "completed") +
           history("c", kFile, "solo", "failed") + sent(kFile, "solo"),
       1},
      {"a copy of a folder whose name only begins like its folder", "",
       task("c", "r1", "/home/u/Docs/su", "solo", "Backup/su", "completed"), 1},
      {"a copy of its folder that failed too", "",
       task("c", "r1", "/home/u/Docs/sub", "solo", "Backup/sub", "failed"), 2},
      {"a copy of a folder above the rule's, by another rule", "",
       task("c", "r2", "/home/u", "solo", "Backup", "completed"), 1},
  };
  for (const Case& c : cases) {
    sql("DELETE FROM task_queue; DELETE FROM transfer_history; DELETE FROM sent_files;");
    sql(c.before + failed + c.after);
    EXPECT_EQ(count_tasks(db).failed, c.counted) << c.what;
    EXPECT_EQ(test::query_rows(db, "SELECT status FROM task_queue WHERE id = 'f'"),
              std::vector<std::string>{"failed"})
        << c.what;
  }
  // The history keeps the failure, whatever settled it.
  EXPECT_EQ(test::query_rows(db, "SELECT COUNT(*) FROM transfer_history WHERE task_id = 'f'"),
            std::vector<std::string>{"1"});
}

TEST_F(SettledFailures, OnAPoolAnyMemberTakingTheFileSettlesIt) {
  struct Case {
    const char* what;
    std::string failed_remote;
    std::string sent_to;
    std::uint32_t counted;
  };
  const Case cases[] = {
      {"failed on one member, sent to another", "m1", "m2", 0},
      {"kept as the pool's row (no member took it), then placed", "jbod_1", "m1", 0},
      {"failed on a member, sent to a remote outside the pool", "m1", "solo", 1},
      {"failed outside any pool, sent to a member", "solo", "m1", 1},
  };
  for (const Case& c : cases) {
    sql("DELETE FROM task_queue; DELETE FROM transfer_history;");
    sql(task("f", "r1", kFile, c.failed_remote, "Backup/sub/a.txt", "failed") +
        task("n", "r1", kFile, c.sent_to, "Backup/sub/a.txt", "completed"));
    EXPECT_EQ(count_tasks(db).failed, c.counted) << c.what;
  }
  // A copy of the folder on the pool: its row names one member, the files
  // another member took have completed rows of their own under its id.
  sql("DELETE FROM task_queue; DELETE FROM transfer_history;");
  sql(task("f", "r1", kFile, "m1", "Backup/sub/a.txt", "failed") +
      task("c", "r1", "/home/u/Docs", "m1", "Backup", "completed") +
      history("c", "/home/u/Docs", "m1", "completed") + history("c", kFile, "m2", "completed") +
      sent(kFile, "m2"));
  EXPECT_EQ(count_tasks(db).failed, 0u);
}

// A failure whose file the user removed counts no more: the rule's rows at
// that path, or below a removed folder (not a name that only begins like
// it, nor another rule's rows). The rows and their history stay, and a row
// whose status is written again counts again.
TEST_F(SettledFailures, AFailureWhoseFileWasRemovedCountsNoMore) {
  const std::string folder = "/home/u/Docs/sub";
  sql(task("f", "r1", kFile, "solo", "Backup/sub/a.txt", "failed") +
      history("f", kFile, "solo", "failed") +
      task("f2", "r1", kFile, "m1", "Backup/sub/a.txt", "failed") +
      task("d", "r1", folder, "solo", "Backup/sub", "failed") +
      task("near", "r1", "/home/u/Docs/sub2/b.txt", "solo", "Backup/sub2/b.txt", "failed") +
      task("other", "r2", kFile, "solo", "Docs/sub/a.txt", "failed") +
      task("sent", "r1", "/home/u/Docs/sub/c.txt", "solo", "Backup/sub/c.txt", "completed"));
  ASSERT_EQ(count_tasks(db).failed, 5u);
  const std::vector<std::string> below{folder, kFile};
  EXPECT_EQ(failed_paths_below(db, "r1", folder + "/"), below);
  EXPECT_EQ(failed_paths_below(db, "r1", kFile), std::vector<std::string>{kFile});

  auto settled = settle_removed_failures(db, "r1", below);
  ASSERT_TRUE(settled.has_value()) << settled.error();
  EXPECT_EQ(*settled, 3);
  auto left = load_unsettled_failures(db);
  ASSERT_TRUE(left.has_value()) << left.error();
  std::vector<std::string> paths;
  for (const SyncFailure& failure : *left)
    paths.push_back(failure.rule_id + " " + failure.local_path);
  std::ranges::sort(paths);
  EXPECT_EQ(paths,
            (std::vector<std::string>{"r1 /home/u/Docs/sub2/b.txt", "r2 " + std::string(kFile)}));
  EXPECT_TRUE(failed_paths_below(db, "r1", folder)->empty());
  EXPECT_EQ(test::query_rows(db, "SELECT COUNT(*) FROM task_queue WHERE status = 'failed'"),
            std::vector<std::string>{"5"});
  EXPECT_EQ(test::query_rows(db, "SELECT COUNT(*) FROM transfer_history WHERE task_id = 'f'"),
            std::vector<std::string>{"1"});

  // The file came back and failed again in the same row.
  ASSERT_TRUE(update_task_status(db, "f", "in_progress", std::nullopt).has_value());
  ASSERT_TRUE(update_task_status(db, "f", "failed", std::string("lleno")).has_value());
  EXPECT_EQ(count_tasks(db).failed, 3u);
  EXPECT_EQ(failed_paths_below(db, "r1", folder), std::vector<std::string>{kFile});
}

// Errors are paths of a rule on a target, not failed rows: a folder that
// failed twice is one error, and so is a file of a pool whichever member
// (or the pool itself, when no member took it) its rows name.
TEST_F(SettledFailures, OnePathOfARuleOnATargetIsOneErrorHoweverOftenItFailed) {
  const std::string folder = "/home/u/Docs/sub";
  struct Case {
    const char* what;
    std::string rows;
    std::vector<std::uint32_t> failures;  // per listed error, newest first
  };
  const Case cases[] = {
      {"one folder failed twice",
       task("f1", "r1", folder, "solo", "Backup/sub", "failed") +
           task("f2", "r1", folder, "solo", "Backup/sub", "failed"),
       {2}},
      {"a pool's file failed on two members and then found none",
       task("f1", "r1", kFile, "m1", "Backup/sub/a.txt", "failed") +
           task("f2", "r1", kFile, "m2", "Backup/sub/a.txt", "failed") +
           task("f3", "r1", kFile, "jbod_1", "Backup/sub/a.txt", "failed"),
       {3}},
      {"the folder and a file in it",
       task("f1", "r1", folder, "solo", "Backup/sub", "failed") +
           task("f2", "r1", kFile, "solo", "Backup/sub/a.txt", "failed"),
       {1, 1}},
      {"one path of two rules",
       task("f1", "r1", kFile, "solo", "Backup/sub/a.txt", "failed") +
           task("f2", "r2", kFile, "solo", "Docs/sub/a.txt", "failed"),
       {1, 1}},
      {"one path on two remotes",
       task("f1", "r1", kFile, "solo", "Backup/sub/a.txt", "failed") +
           task("f2", "r1", kFile, "other", "Backup/sub/a.txt", "failed"),
       {1, 1}},
      {"one path at two places of one remote",
       task("f1", "r1", kFile, "solo", "Backup/sub/a.txt", "failed") +
           task("f2", "r1", kFile, "solo", "Copia/sub/a.txt", "failed"),
       {1, 1}},
      {"failed, sent, failed again",
       task("f1", "r1", kFile, "solo", "Backup/sub/a.txt", "failed") +
           task("n", "r1", kFile, "solo", "Backup/sub/a.txt", "completed") +
           task("f2", "r1", kFile, "solo", "Backup/sub/a.txt", "failed"),
       {1}},
  };
  for (const Case& c : cases) {
    sql("DELETE FROM task_queue; DELETE FROM transfer_history;");
    sql(c.rows);
    auto listed = load_unsettled_failures(db);
    ASSERT_TRUE(listed.has_value()) << listed.error();
    std::vector<std::uint32_t> failures;
    for (const SyncFailure& f : *listed) failures.push_back(f.failures);
    std::ranges::sort(failures, std::ranges::greater{});
    EXPECT_EQ(failures, c.failures) << c.what;
    EXPECT_EQ(count_tasks(db).failed, c.failures.size()) << c.what;
  }
}

// Each error shows its newest row: why (its own error, else its history's)
// and when (its history's time, else when its task was made), and where it
// was going: the member and its pool, or the pool no member took it for.
TEST_F(SettledFailures, AnErrorShowsItsNewestRow) {
  sql("INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, status, "
      "last_error, created_at) VALUES "
      "('old', 'r1', '/home/u/Docs/sub/a.txt', 'm1', 'Backup/sub/a.txt', 'failed', 'lleno', "
      "'2026-03-01T08:00:00Z'),"
      "('new', 'r1', '/home/u/Docs/sub/a.txt', 'm2', 'Backup/sub/a.txt', 'failed', NULL, "
      "'2026-03-01T09:00:00Z'),"
      "('pool', 'r1', '/home/u/Docs/b.txt', 'jbod_1', 'Backup/b.txt', 'failed', 'sin miembros', "
      "'2026-03-01T07:30:00.125Z');" +
      history("new", kFile, "m2", "failed") +
      "UPDATE transfer_history SET error_message = 'rechazado', timestamp = '2026-03-01 09:00:07'");
  auto listed = load_unsettled_failures(db);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  const SyncFailure& file = (*listed)[0];
  EXPECT_EQ(file.filename, "a.txt");
  EXPECT_EQ(file.local_path, kFile);
  EXPECT_EQ(file.rule_name, "Docs");
  EXPECT_EQ(file.target_name, "m2");
  EXPECT_EQ(file.pool_name, "P");
  EXPECT_EQ(file.reason, "rechazado");
  EXPECT_EQ(file.failed_at, "2026-03-01 09:00:07");
  EXPECT_EQ(file.failures, 2u);
  const SyncFailure& unplaced = (*listed)[1];
  EXPECT_EQ(unplaced.target_name, "P");
  EXPECT_EQ(unplaced.pool_name, "P");
  EXPECT_EQ(unplaced.reason, "sin miembros");
  EXPECT_EQ(unplaced.failed_at, "2026-03-01 07:30:00");
}

TEST_F(SettledFailures, RowsOutsideTheirRuleFolderAreSettledOnlyByTheirOwnUpload) {
  // Stored by an older version, or its rule's folder changed since.
  sql(task("f", "r1", "/elsewhere/a.txt", "solo", "Backup/a.txt", "failed") +
      task("c", "r1", "/elsewhere", "solo", "Backup", "completed"));
  EXPECT_EQ(count_tasks(db).failed, 1u);
  sql(task("n", "r1", "/elsewhere/a.txt", "solo", "Backup/a.txt", "completed"));
  EXPECT_EQ(count_tasks(db).failed, 0u);
}

}  // namespace
}  // namespace vk
