// Uploads whose check of what arrived failed, on rclone 1.60's own output
// against OpenSSH's SFTP server (tests/rclone/fixtures/hash_checks, captured
// with the runner's options by its capture.sh): a stand-in rclone replays a
// captured run for the first transfer and hands every other run to Debian's
// rclone on alias remotes. On a pool: pool_test.cpp.
#include <gtest/gtest.h>

#include "queue/engine_fixture.h"
#include "rclone/errors.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = fs::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/hash_checks";

class HashCheckTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    make_rule("r1", {target("A", "Backup")});
  }

  // The first `command` run replays the captured run `fixture`; each run's
  // command word and target go to the calls log.
  void first_run_replays(const std::string& command, const std::string& fixture) {
    const std::string replayed = (root() / ("replayed-" + fixture)).string();
    fake_rclone("echo \"$1 $3\" >> '" + calls_log() + "'\nif [ \"$1\" = " + command +
                " ] && [ ! -e '" + replayed + "' ]; then\n  : > '" + replayed + "'\n  cat '" +
                (kFixtures / (fixture + ".stdout")).string() + "'\n  cat '" +
                (kFixtures / (fixture + ".stderr")).string() + "' >&2\n  exit 1\nfi");
  }

  QueueTask task_for(const fs::path& local, const std::string& remote,
                     const std::string& target_path) {
    QueueTask task = make_task("r1", local, remote, target_path);
    task.rule_folder = source();
    return task;
  }

  void enqueue(const QueueTask& task) {
    auto sent = queue->enqueue(task);
    ASSERT_TRUE(sent.has_value()) << sent.error();
  }

  static std::string connection_advice() { return advice_for(AdviceFamily::Connection, ""); }
};

// The server stopped during rclone's check of what it received: a
// connection problem, tried again. Two hashes read that differ, beside a
// line of a closed connection or not, and a source that could not be read
// again stay a failure of the copy itself.
TEST_F(HashCheckTest, AnUploadWhoseCheckTheServerCouldNotAnswerIsTriedAgain) {
  struct Case {
    const char* fixture;
    const char* name;  // the captured upload's
    bool retried;
  };
  start_workers();
  int index = 0;
  for (const Case& c : {Case{"outage", "photo.jpg", true}, Case{"mismatch", "notes.pdf", false},
                        Case{"mismatch_discarding", "notes.pdf", false},
                        Case{"source_unread", "report.odt", false}}) {
    SCOPED_TRACE(c.fixture);
    fs::remove(calls_log());
    const std::string name = "f" + std::to_string(index++) + "/" + c.name;
    test::write_file(source() / name, "contenido");
    const QueueTask task = task_for(source() / name, "A", "Backup/" + name);
    first_run_replays("copyto", c.fixture);
    test::LogCapture log;
    enqueue(task);
    ASSERT_TRUE(wait_status(task.id, c.retried ? "completed" : "failed")) << log.text();
    const std::string said = log.text();
    EXPECT_EQ(test::count_of(calls(), "copyto A:Backup/" + name), c.retried ? 2 : 1);
    EXPECT_EQ(test::count_of(said, "⟳ Reintento 1/5 para " + task.local_path.string() +
                                       " (espera: 0s): " + connection_advice()),
              c.retried ? 1 : 0)
        << said;
    if (c.retried) {
      EXPECT_EQ(test::read_file(remote_dir("A") / "Backup" / name), "contenido");
      EXPECT_EQ(one("SELECT retry_count FROM task_queue WHERE id = '" + task.id + "'"), "1");
    } else {
      const std::string error =
          one("SELECT retry_count, last_error FROM task_queue WHERE id = '" + task.id + "'");
      EXPECT_TRUE(error.starts_with("0|Error durante la sincronización: ")) << error;
      EXPECT_NE(error.find("corrupted on transfer"), std::string::npos) << error;
    }
  }
}

// A folder's copy with its list reads the same way: the server stopped
// during the check of its files, the copy is tried again; hashes read that
// differ leave each file to a task of its own, as before.
TEST_F(HashCheckTest, AFolderCopyWhoseCheckTheServerCouldNotAnswerIsTriedAgain) {
  struct Case {
    const char* fixture;
    const char* retry_count;
    int own_tasks;
  };
  start_workers();
  int index = 0;
  for (const Case& c : {Case{"copy_outage", "1", 0}, Case{"copy_mismatch", "0", 2}}) {
    SCOPED_TRACE(c.fixture);
    fs::remove(calls_log());
    // The captured copy's list: a.bin and b.bin.
    const std::string folder = "D" + std::to_string(index++);
    test::write_file(source() / folder / "a.bin", "a");
    test::write_file(source() / folder / "b.bin", "b");
    const QueueTask copy = task_for(source() / folder, "A", "Backup/" + folder);
    first_run_replays("copy", c.fixture);
    enqueue(copy);
    ASSERT_TRUE(wait_status(copy.id, "completed"));
    ASSERT_TRUE(test::wait_for(
        [&] { return one("SELECT COUNT(*) FROM task_queue WHERE status != 'completed'") == "0"; }));
    EXPECT_EQ(one("SELECT retry_count FROM task_queue WHERE id = '" + copy.id + "'"),
              c.retry_count);
    EXPECT_EQ(test::count_of(calls(), "copy A:Backup/" + folder), c.retry_count[0] == '1' ? 2 : 1);
    EXPECT_EQ(test::count_of(calls(), "copyto A:Backup/" + folder), c.own_tasks);
    EXPECT_EQ(test::read_file(remote_dir("A") / "Backup" / folder / "a.bin"), "a");
    EXPECT_EQ(test::read_file(remote_dir("A") / "Backup" / folder / "b.bin"), "b");
  }
}

}  // namespace
}  // namespace vk
