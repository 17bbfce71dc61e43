// Folder copies run by the real workers with Debian's rclone on alias
// remotes: what the walk and the filter choose, each changed remote copy
// given the rule's conflict policy, the record that keeps a file left out
// from counting as uploaded, files gone while the copy ran.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "lib/text.h"
#include "queue/engine_fixture.h"
#include "storage/tasks.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class FolderCopyTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    make_rule("r1", {target("A", "Backup")});
  }

  // A copy of source()/<folder> to A:Backup/<folder>.
  QueueTask folder_task(const std::string& folder, const std::string& conflict,
                        const std::string& preset = "none") {
    QueueTask task = make_task("r1", source() / folder, "A", "Backup/" + folder, conflict);
    task.rule_folder = source();
    task.filter_preset = preset;
    return task;
  }
  void run_to(const QueueTask& task, const std::string& status) {
    auto sent = queue->enqueue(task);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_TRUE(wait_status(task.id, status)) << status_of(task.id);
  }
  fs::path remote(const std::string& relative) { return remote_dir("A") / "Backup" / relative; }
  // The names at the remote below `folder`, less the conflict copies.
  std::set<std::string> remote_files(const std::string& folder) {
    std::set<std::string> names;
    if (!fs::exists(remote(folder))) return names;
    for (const auto& entry : fs::recursive_directory_iterator(remote(folder)))
      if (entry.is_regular_file())
        names.insert(entry.path().lexically_relative(remote(folder)).string());
    return names;
  }
  int conflict_copies(const std::string& folder, const std::string& stem) {
    int count = 0;
    for (const auto& name : remote_files(folder))
      if (std::regex_match(name, std::regex(stem + "_conflict_\\d{8}_\\d{6}\\.txt"))) ++count;
    return count;
  }
  std::string noting(const std::string& body) {
    return "echo \"$1\" >> '" + calls_log() + "'\n" + body;
  }
};

// Each case: a folder copied an hour ago (its history row), whose remote
// copies changed since for two files, one older and one newer here; a third
// remote copy is older than that copy; a fourth file has no remote copy.
TEST_F(FolderCopyTest, EachChangedRemoteCopyGetsThePolicyOnItsOwn) {
  struct Case {
    const char* strategy;
    const char* older_after;  // the remote copy of the file older here, afterwards
    const char* newer_after;  // of the file newer here
    int renamed;              // conflict copies kept of each changed file
    const char* calls;        // the rclone runs of the first copy
  };
  const Case cases[] = {
      {"keep_local", "local", "local", 0, "copy\n"},
      {"keep_newest", "remote", "local", 0, "lsjson\ncopy\n"},
      {"keep_both", "local", "local", 1, "lsjson\nmoveto\nmoveto\ncopy\n"},
      {"ask_user", "remote", "remote", 0, "lsjson\ncopy\n"},
  };
  fake_rclone(noting(""));
  start_workers();
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.strategy);
    const std::string folder = "c" + std::to_string(index++);
    const QueueTask first = folder_task(folder, c.strategy);
    for (const char* name : {"older.txt", "newer.txt", "stale.txt", "fresh.txt"})
      test::write_file(source() / folder / "sub" / name, "local");
    for (const char* name : {"older.txt", "newer.txt", "stale.txt"})
      test::write_file(remote(folder + "/sub/" + name), "remote, edited elsewhere");
    // Copied an hour ago, edited elsewhere 20 minutes ago; here 40 and 10
    // minutes ago.
    for (const char* name : {"older.txt", "newer.txt"})
      test::set_mtime(remote(folder + "/sub/" + name), std::chrono::seconds(-1200));
    test::set_mtime(source() / folder / "sub/older.txt", std::chrono::seconds(-2400));
    test::set_mtime(source() / folder / "sub/newer.txt", std::chrono::seconds(-600));
    test::set_mtime(remote(folder + "/sub/stale.txt"), std::chrono::seconds(-7200));
    sql("INSERT INTO transfer_history (task_id, filename, local_path, target_name, status, "
        "timestamp) VALUES ('start', '" +
        folder + "', '" + first.local_path.string() +
        "', 'A', 'completed', datetime('now', '-1 hour'))");
    fs::remove(calls_log());

    run_to(first, "completed");
    EXPECT_EQ(calls(), c.calls);
    const auto content = [&](const char* name) {
      const std::string text = test::read_file(remote(folder + "/sub/" + name));
      return text == "local" ? std::string("local") : std::string("remote");
    };
    EXPECT_EQ(content("older.txt"), c.older_after);
    EXPECT_EQ(content("newer.txt"), c.newer_after);
    EXPECT_EQ(content("stale.txt"), "local");
    EXPECT_EQ(content("fresh.txt"), "local");
    EXPECT_EQ(conflict_copies(folder, "sub/older"), c.renamed);
    EXPECT_EQ(conflict_copies(folder, "sub/newer"), c.renamed);

    // A file left out has a failed row of its own with the copy's id, so the
    // copy is no upload of it: the next copy (a restart, a timer) finds the
    // remote edit again and keeps it again.
    const std::string left_out = std::to_string((c.older_after == std::string("remote")) +
                                                (c.newer_after == std::string("remote")));
    EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history WHERE task_id = '" + first.id +
                  "' AND status = 'failed'"),
              left_out);
    const QueueTask again = folder_task(folder, c.strategy);
    run_to(again, "completed");
    EXPECT_EQ(content("older.txt"), c.older_after);
    EXPECT_EQ(content("newer.txt"), c.newer_after);
    EXPECT_EQ(conflict_copies(folder, "sub/older"), c.renamed);
    EXPECT_EQ(conflict_copies(folder, "sub/newer"), c.renamed);
    if (std::string(c.strategy) == "ask_user") {
      const std::string error =
          one("SELECT error_message FROM transfer_history WHERE task_id = '" + again.id +
              "' AND local_path = '" + (source() / folder / "sub/older.txt").string() + "'");
      EXPECT_NE(error.find("Conflicto sin resolver"), std::string::npos) << error;
      EXPECT_NE(error.find("A:Backup/" + folder + "/sub/older.txt"), std::string::npos) << error;
    }
  }
}

// Without an upload before, whatever the remote holds is no edit to keep.
TEST_F(FolderCopyTest, AFolderNeverCopiedTakesTodaysRoad) {
  fake_rclone(noting(""));
  test::write_file(source() / "nuevo/a.txt", "local");
  test::write_file(remote("nuevo/a.txt"), "remote");
  start_workers();
  run_to(folder_task("nuevo", "ask_user"), "completed");
  EXPECT_EQ(test::read_file(remote("nuevo/a.txt")), "local");
  EXPECT_EQ(calls(), "lsjson\ncopy\n");
}

// A listing that fails or runs out of time: the copy goes on as keep_local
// would, and the WARN line says the policy was not applied to it.
TEST_F(FolderCopyTest, AListingThatFailsLeavesThePolicyOutAndSaysSo) {
  struct Case {
    const char* what;
    const char* lsjson;
    const char* cause;
  };
  const Case cases[] = {
      {"failed", "echo 'ERROR : boom' >&2; exit 1", "Error durante la sincronización"},
      {"ran out of time", "sleep 30", "timeout"},
  };
  RcloneTimeLimits limits;
  limits.query = std::chrono::milliseconds(1500);
  set_rclone_time_limits_for_testing(limits);
  start_workers();
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fake_rclone(noting(std::string("[ \"$1\" = lsjson ] && { ") + c.lsjson + "; }"));
    const std::string folder = "l" + std::to_string(index++);
    const QueueTask task = folder_task(folder, "keep_both");
    test::write_file(source() / folder / "a.txt", "local");
    test::write_file(remote(folder + "/a.txt"), "remote");
    sql("INSERT INTO transfer_history (task_id, filename, local_path, target_name, status, "
        "timestamp) VALUES ('old', 'x', '" +
        task.local_path.string() + "', 'A', 'completed', '2000-01-01 00:00:00')");
    test::LogCapture capture;
    run_to(task, "completed");
    EXPECT_EQ(test::read_file(remote(folder + "/a.txt")), "local");
    const std::string log = capture.text();
    const std::string line = test::line_with(log, "no se pudo listar A:Backup/" + folder);
    EXPECT_NE(line.find("WARN"), std::string::npos) << log;
    EXPECT_NE(line.find("Regla 'r1'"), std::string::npos) << line;
    EXPECT_NE(line.find("la política de conflictos 'keep_both' no se aplicó a esta copia"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find(c.cause), std::string::npos) << line;
  }
}

// The walk chooses what goes, with the rule's filter: rclone gets the list
// in a file of the copy's own (readable by us alone, gone afterwards), and a
// name the list cannot carry goes on its own.
TEST_F(FolderCopyTest, TheRulesFilterHoldsAndTheListIsTheCopysOwn) {
  const fs::path temp = root() / "tmp";
  fs::create_directories(temp);
  test::ScopedEnv tmpdir("TMPDIR", temp.string());
  const fs::path seen = root() / "seen";
  fake_rclone(
      noting("if [ \"$1\" = copy ]; then\n"
             "  for a; do [ -n \"$list\" ] && { cp \"$a\" '" +
             seen.string() + "'; stat -c %a \"$a\" >> '" + calls_log() +
             "'; list=; }\n"
             "    [ \"$a\" = --files-from-raw ] && list=1; done\nfi"));
  for (const char* name :
       {"src/main.c", "node_modules/x/index.js", ".git/HEAD", "Thumbs.db", "docs/~$doc.docx",
        "docs/.~lock.a.odt#", "build/out.o", "docs/plan.txt", "l\xednea\nnueva.txt", "retorno\r"})
    test::write_file(source() / "dev" / name, "x");
  start_workers();
  run_to(folder_task("dev", "keep_local", "developer"), "completed");

  EXPECT_EQ(remote_files("dev"), (std::set<std::string>{"docs/plan.txt", "l\xednea\nnueva.txt",
                                                        "retorno\r", "src/main.c"}));
  std::set<std::string> listed;
  const std::string list = test::read_file(seen);
  for (std::string_view line : split_lines(list)) listed.emplace(line);
  EXPECT_EQ(listed, (std::set<std::string>{"docs/plan.txt", "src/main.c"}));
  EXPECT_EQ(calls(), "copy\n600\ncopyto\ncopyto\n");
  EXPECT_TRUE(fs::is_empty(temp));
}

// Files removed after the walk (a temporary file, one moved away) leave
// rclone's error lines: when those are the only errors, and the files are
// really gone, every other file arrived and the copy is complete.
TEST_F(FolderCopyTest, FilesGoneWhileTheCopyRanDoNotFailIt) {
  struct Case {
    bool removed;
    const char* status;
  };
  start_workers();
  int index = 0;
  for (const Case& c : {Case{true, "completed"}, Case{false, "failed"}}) {
    const std::string folder = "v" + std::to_string(index++);
    const fs::path gone = source() / folder / "sub/temporal.tmp";
    test::write_file(source() / folder / "a.txt", "a");
    test::write_file(gone, "t");
    // rclone found the file at its start; it was gone when it came to open it.
    const std::string line =
        "2026/12/16 13:19:00 ERROR : sub/temporal.tmp: Failed to copy: failed to open source "
        "object: open " +
        gone.string() + ": no such file or directory";
    fake_rclone(noting(std::string("if [ \"$1\" = copy ]; then\n") +
                       (c.removed ? "  rm '" + gone.string() + "'\n" : std::string()) +
                       "  /usr/bin/rclone \"$@\" || exit 1\n  echo '" + line +
                       "' >&2\n"
                       "  echo '2026/12/16 13:19:00 Failed to copy with 1 errors: last error "
                       "was: failed to open source object: open " +
                       gone.string() + ": no such file or directory' >&2\n  exit 1\nfi"));
    run_to(folder_task(folder, "keep_local"), c.status);
    EXPECT_EQ(test::read_file(remote(folder + "/a.txt")), "a");
  }
}

// An upload of one changed file is sent whatever rclone would compare: here
// a remote copy of the same size and time that rclone would take for it.
TEST_F(FolderCopyTest, AChangedFileIsSentWhateverRcloneWouldCompare) {
  test::write_file(source() / "uno.txt", "hello world B");
  test::write_file(remote("uno.txt"), "hello world A");
  fs::last_write_time(remote("uno.txt"), fs::last_write_time(source() / "uno.txt"));
  start_workers();
  QueueTask file = make_task("r1", source() / "uno.txt", "A", "Backup/uno.txt");
  run_to(file, "completed");
  EXPECT_EQ(test::read_file(remote("uno.txt")), "hello world B");
}

}  // namespace
}  // namespace vk
