// Folder copies run by the real workers with Debian's rclone on alias
// remotes: what the walk and the filter choose, each changed remote copy
// given the rule's conflict policy, the record that keeps a file left out
// from counting as uploaded, files gone while the copy ran.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "lib/text.h"
#include "network/local_port.h"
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
  // The record says a copy of `folder` to A an hour ago sent each file now
  // below it, as it was before it changed here.
  void copied_an_hour_ago(const std::string& folder) {
    const std::string hour_ago =
        task_timestamp(std::chrono::system_clock::now() - std::chrono::hours(1));
    for (const auto& entry : fs::recursive_directory_iterator(source() / folder)) {
      if (!entry.is_regular_file()) continue;
      const std::string relative = entry.path().lexically_relative(source()).generic_string();
      was_sent("r1", entry.path(), "A", "Backup/" + relative, "", hour_ago, FileStamp{1, 0});
    }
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
    copied_an_hour_ago(folder);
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

// rclone compares only size and time where a remote keeps no hashes: a file
// edited since its last upload (here the same size, the remote's time made
// the same) is sent all the same, in a run of its own, and so is one whose
// name goes on its own; a file never uploaded from here is left to rclone.
TEST_F(FolderCopyTest, AFileEditedSinceItsUploadIsSentWhateverRcloneWouldCompare) {
  fake_rclone(noting(""));
  const std::string tab_name = "tab\tname.txt";
  for (const std::string& name : {std::string("edited.txt"), tab_name, std::string("never.txt")}) {
    test::write_file(source() / "same" / name, "local text B");
    test::write_file(remote("same/" + name), "older text A");
    test::set_mtime(source() / "same" / name, std::chrono::seconds(-600));
    fs::last_write_time(remote("same/" + name), fs::last_write_time(source() / "same" / name));
    if (name == "never.txt") continue;
    // Sent an hour ago as the older text, of the same size.
    was_sent("r1", source() / "same" / name, "A", "Backup/same/" + name, "",
             task_timestamp(std::chrono::system_clock::now() - std::chrono::hours(1)),
             FileStamp{12, 0});
  }
  start_workers();
  run_to(folder_task("same", "keep_local"), "completed");
  EXPECT_EQ(test::read_file(remote("same/edited.txt")), "local text B");
  EXPECT_EQ(test::read_file(remote("same/" + tab_name)), "local text B");
  EXPECT_EQ(test::read_file(remote("same/never.txt")), "older text A");
  // rclone is asked how it compares there once it left a file as it was.
  EXPECT_EQ(calls(), "copy\ncopy\nbackend\ncopyto\n");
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
    was_sent("r1", source() / folder / "a.txt", "A", "Backup/" + folder + "/a.txt", "",
             "2000-01-01 00:00:00");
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
// rclone 1.60's own log of a copy during which files went away (captured
// with the runner's options: tests/rclone/fixtures/copy_logs), replayed in
// its place: a copy whose only errors name files of its list sent the rest.
// Files gone have nothing left to send and leave no row; one that is back
// by the time the copy ends gets a task of its own, which sends it.
TEST_F(FolderCopyTest, FilesGoneWhileTheCopyRanDoNotFailIt) {
  struct Case {
    const char* fixture;
    std::vector<std::string> files;
    std::vector<std::string> removed;
    const char* said;  // the INFO line's count, or nothing
  };
  const std::vector<std::string> temp = {"f1.bin", "f2.bin", "f3.bin", "f4.bin", "zz.tmp"};
  std::vector<std::string> two = temp;
  two.push_back("sub/caf\xe9.txt");
  const Case cases[] = {
      {"one_gone", temp, {"zz.tmp"}, "1 archivos ya no existían"},
      {"two_gone", two, {"zz.tmp", "sub/caf\xe9.txt"}, "2 archivos ya no existían"},
      {"one_gone", temp, {}, nullptr},
  };
  const fs::path fixtures = fs::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/copy_logs";
  start_workers();
  int index = 0;
  for (const Case& c : cases) {
    const std::string folder = "v" + std::to_string(index++);
    SCOPED_TRACE(folder);
    for (const std::string& name : c.files) test::write_file(source() / folder / name, name);
    std::string removing;
    for (const std::string& name : c.removed)
      removing += "  rm '" + (source() / folder / name).string() + "'\n";
    fake_rclone(noting("if [ \"$1\" = copy ]; then\n" + removing + "  cat '" +
                       (fixtures / (std::string(c.fixture) + ".stdout")).string() + "'\n  cat '" +
                       (fixtures / (std::string(c.fixture) + ".stderr")).string() +
                       "' >&2\n  exit 1\nfi"));
    test::LogCapture capture;
    const QueueTask task = folder_task(folder, "keep_local");
    run_to(task, "completed");
    ASSERT_TRUE(wait_idle());
    const std::string log = capture.text();
    // Only a file still there has a row of its own in the copy's history.
    EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history WHERE task_id = '" + task.id +
                  "' AND status = 'failed'"),
              c.said != nullptr ? "0" : "1");
    const std::string own_tasks =
        one("SELECT COUNT(*) FROM task_queue WHERE id <> '" + task.id + "' AND local_path LIKE '" +
            (source() / folder).string() + "/%'");
    if (c.said != nullptr) {
      EXPECT_NE(test::line_with(log, c.said), "") << log;
      EXPECT_EQ(own_tasks, "0");
    } else {
      // zz.tmp is still there: it goes on its own, as a single file's upload.
      EXPECT_EQ(own_tasks, "1");
      EXPECT_EQ(test::read_file(remote(folder + "/zz.tmp")), "zz.tmp");
      EXPECT_EQ(one("SELECT status FROM task_queue WHERE id <> '" + task.id +
                    "' AND local_path LIKE '%/zz.tmp'"),
                "completed");
    }
  }
}

// A file the remote refuses (a folder stands at its place there) fails
// alone: the copy completes for the others, which the record and the
// conflict policy then know as uploaded, and the refused file gets a failed
// row of the copy's and a task of its own, which fails as a single upload
// would and is counted in the status.
TEST_F(FolderCopyTest, AFileTheRemoteRefusesFailsAlone) {
  for (const char* name : {"a.txt", "b.txt", "bloqueado.txt"})
    test::write_file(source() / "w" / name, name);
  test::write_file(remote("w/bloqueado.txt/dentro.txt"), "d");
  start_workers();
  const QueueTask copy = folder_task("w", "keep_both");
  run_to(copy, "completed");
  EXPECT_EQ(test::read_file(remote("w/a.txt")), "a.txt");
  EXPECT_EQ(test::read_file(remote("w/b.txt")), "b.txt");
  const std::string refused = (source() / "w/bloqueado.txt").string();
  EXPECT_EQ(one("SELECT status FROM transfer_history WHERE task_id = '" + copy.id +
                "' AND local_path = '" + refused + "'"),
            "failed");
  ASSERT_TRUE(wait_idle());
  EXPECT_EQ(one("SELECT status, retry_count FROM task_queue WHERE local_path = '" + refused + "'"),
            "failed|0");
  EXPECT_EQ(count_tasks(db).failed, 1u);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files WHERE local_path = '" + refused + "'"), "0");
  EXPECT_EQ(one("SELECT remote || ':' || cloud_path FROM sent_files WHERE local_path = '" +
                (source() / "w/a.txt").string() + "'"),
            "A:Backup/w/a.txt");

  // The copy was a.txt's upload: an edit elsewhere, then one here, keeps both.
  test::write_file(remote("w/a.txt"), "a de otro equipo");
  test::set_mtime(remote("w/a.txt"), std::chrono::seconds(120));
  test::write_file(source() / "w/a.txt", "a de aquí");
  QueueTask edit = make_task("r1", source() / "w/a.txt", "A", "Backup/w/a.txt", "keep_both");
  edit.rule_folder = source();
  run_to(edit, "completed");
  EXPECT_EQ(test::read_file(remote("w/a.txt")), "a de aquí");
  ASSERT_EQ(conflict_copies("w", "a"), 1);
  for (const auto& name : remote_files("w")) {
    if (name.starts_with("a_conflict_")) {
      EXPECT_EQ(test::read_file(remote("w/" + name)), "a de otro equipo");
    }
  }
}

// rclone 1.60 lists a control character or DEL in a name as its symbol
// ("␉" for a TAB), and a name holding such a symbol or its quote "‛" with
// the quote before it: no line of the list matches them. Each goes on its
// own with `copyto`; those rclone can send arrive under their own bytes, and
// one it cannot (a name holding "␉" itself) is a failure the status counts,
// never a file taken for sent.
TEST_F(FolderCopyTest, NamesTheListCannotCarryGoOnTheirOwn) {
  const std::vector<std::string> sent = {
      "tab\tname.txt", "tab\tname.md",     "tab\tname.csv",   "cr\rx.txt", "del\x7fx.txt",
      "esc\x1bx.txt",  "sub\tdir/dos.txt", "line\nbreak.txt", "uno.txt",   "caf\xe9.txt"};
  const std::string unsendable = "lit\xe2\x90\x89x.txt";
  for (const std::string& name : sent) test::write_file(source() / "n" / name, name);
  test::write_file(source() / "n" / unsendable, "x");
  start_workers();
  const QueueTask copy = folder_task("n", "keep_local");
  run_to(copy, "completed");
  ASSERT_TRUE(wait_idle());
  for (const std::string& name : sent)
    EXPECT_EQ(test::read_file(remote("n/" + name)), name) << name;
  EXPECT_FALSE(fs::exists(remote("n/" + unsendable)));
  EXPECT_EQ(one("SELECT status FROM task_queue WHERE local_path = '" +
                (source() / "n" / unsendable).string() + "'"),
            "failed");
  EXPECT_EQ(count_tasks(db).failed, 1u);
}

// keep_both could not move a changed remote copy aside during a folder copy
// (real rclone, its remote pointed at a closed port or at a folder that is
// not there for the rename only). A remote that did not answer gives the
// file's own task the single file's next attempt, counted in the status
// meanwhile, which keeps both once the remote answers; any other cause ends
// the file's own row failed.
TEST_F(FolderCopyTest, ARenameThatFailedInAFolderCopyIsTriedAgain) {
  // Bound, never listening: a connection there is refused.
  test::LocalPort closed(false);
  struct Case {
    std::string refusal;  // what the rename's remote becomes
    const char* own_status;
    const char* own_retries;
    const char* after;  // the remote copy of k.txt in the end
  };
  const Case cases[] = {
      {"RCLONE_CONFIG_A_TYPE=webdav RCLONE_CONFIG_A_URL=http://127.0.0.1:" +
           std::to_string(closed.port()),
       "completed", "1", "local"},
      {"RCLONE_CONFIG_A_REMOTE='" + (root() / "nowhere").string() + "'", "failed", "0", "remote"},
  };
  WorkerOptions options = fast_options();
  options.retry_delay = [](std::uint32_t) { return std::chrono::seconds(2); };
  start_workers(options);
  const fs::path refuse = root() / "refuse";
  int index = 0;
  for (const Case& c : cases) {
    const std::string folder = "k" + std::to_string(index++);
    SCOPED_TRACE(folder);
    const QueueTask copy = folder_task(folder, "keep_both");
    test::write_file(source() / folder / "k.txt", "local");
    test::write_file(source() / folder / "otro.txt", "otro");
    test::write_file(remote(folder + "/k.txt"), "remote");
    test::set_mtime(remote(folder + "/k.txt"), std::chrono::seconds(-600));
    copied_an_hour_ago(folder);
    test::write_file(refuse, "");
    fake_rclone("if [ \"$1\" = moveto ] && [ -e '" + refuse.string() + "' ]; then export " +
                c.refusal + "; fi");
    run_to(copy, "completed");
    EXPECT_EQ(test::read_file(remote(folder + "/otro.txt")), "otro");
    EXPECT_EQ(test::read_file(remote(folder + "/k.txt")), "remote");
    const std::string own = "SELECT id FROM task_queue WHERE local_path = '" +
                            (source() / folder / "k.txt").string() + "'";
    ASSERT_TRUE(test::wait_for([&] { return one(own) != "<none>"; }));
    const std::string own_id = one(own);
    if (std::string(c.own_status) == "completed") {
      EXPECT_EQ(status_of(own_id), "retry_pending");
      EXPECT_GE(count_tasks(db).queued, 1u);
      EXPECT_NE(one("SELECT last_error FROM task_queue WHERE id = '" + own_id + "'")
                    .find("Problema de conexión"),
                std::string::npos);
    }
    fs::remove(refuse);
    ASSERT_TRUE(wait_status(own_id, c.own_status));
    EXPECT_EQ(one("SELECT retry_count FROM task_queue WHERE id = '" + own_id + "'"), c.own_retries);
    EXPECT_EQ(test::read_file(remote(folder + "/k.txt")), c.after);
    EXPECT_EQ(conflict_copies(folder, "k"), std::string(c.after) == "local" ? 1 : 0);
  }
  EXPECT_EQ(count_tasks(db).failed, 1u);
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

// A cloud copy the record says another folder of the rule sent (another
// card at the rule's path), or another file of it sent (one that no longer
// fits the rule: its folder moved to another disk, the rule re-pointed): the
// file here is that file when its size and modification time are that
// entry's, and is neither moved aside nor sent; its entry is this folder's
// then, in place of the other's. Otherwise the copy is moved aside first,
// whatever the strategy. A file whose own copy was moved aside for another
// folder's is the one there too. The same on a folder copy's road and on a
// single file's.
TEST_F(FolderCopyTest, AnotherFoldersCopyOfTheSameFileIsNeitherMovedNorSent) {
  enum class Origin { OtherFolder, OtherPath, OwnMovedAside };
  struct Case {
    const char* what;
    Origin origin;
    bool same;  // the local file's size and time are the entry's
    bool single;
  };
  const Case cases[] = {
      {"another folder's, the same file", Origin::OtherFolder, true, false},
      {"another folder's, another file", Origin::OtherFolder, false, false},
      {"another path's, the same file", Origin::OtherPath, true, false},
      {"another path's, another file", Origin::OtherPath, false, false},
      {"its own moved aside, the same file", Origin::OwnMovedAside, true, false},
      {"another folder's, the same file, on its own", Origin::OtherFolder, true, true},
      {"another path's, another file, on its own", Origin::OtherPath, false, true},
      {"its own moved aside, the same file, on its own", Origin::OwnMovedAside, true, true},
  };
  start_workers();
  const auto other_card = sent_folder_id(db, "r1", "v1 mount:tmpfs:otra / 1", source().native());
  ASSERT_TRUE(other_card.has_value());
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string folder = "f" + std::to_string(index++);
    const fs::path local = source() / folder / "IMG.JPG";
    test::write_file(local, "la foto de aquí");
    test::write_file(remote(folder + "/IMG.JPG"), "la copia que hay");
    const auto here = folder_for_sending(db, "r1", source());
    ASSERT_TRUE(here.has_value());
    const auto stamp = file_stamp(local);
    ASSERT_TRUE(stamp.has_value());
    SentFile entry{"r1",
                   *other_card,
                   "",
                   "A",
                   local.native(),
                   "Backup/" + folder + "/IMG.JPG",
                   stamp->size + (c.same ? 0 : 1),
                   stamp->modified_ns,
                   "2026-01-01T00:00:00+00:00"};
    if (c.origin == Origin::OtherPath) {
      entry.folder_id = here->id;
      entry.local_path = (root() / "antes" / folder / "IMG.JPG").native();
    }
    ASSERT_TRUE(record_sent_files(db, {entry}).has_value());
    if (c.origin == Origin::OwnMovedAside) {
      SentFile own = entry;
      own.folder_id = here->id;
      own.cloud_path = "Backup/" + folder + "/IMG_conflict_20260101_000000.JPG";
      entry.size += 1;  // the other folder's file there is another
      ASSERT_TRUE(record_sent_files(db, {own, entry}).has_value());
      test::write_file(remote(folder + "/IMG_conflict_20260101_000000.JPG"), "la foto de aquí");
    }
    QueueTask task = c.single ? make_task("r1", local, "A", "Backup/" + folder + "/IMG.JPG")
                              : folder_task(folder, "keep_local");
    task.rule_folder = source();
    run_to(task, "completed");
    const bool same = c.same;
    EXPECT_EQ(test::read_file(remote(folder + "/IMG.JPG")),
              same ? "la copia que hay" : "la foto de aquí");
    EXPECT_EQ(remote_files(folder).size(), same ? (c.origin == Origin::OwnMovedAside ? 2u : 1u) : 2u);
    EXPECT_EQ(one(fmt::format("SELECT COUNT(*) FROM transfer_history WHERE task_id = '{}' AND "
                              "status = 'completed'",
                              task.id)),
              same ? (c.single ? "0" : "1") : "1");
    // Where the record has the file now.
    const std::vector<std::string> entries =
        rows(fmt::format("SELECT folder_id = {0}, local_path = '{1}', cloud_path FROM sent_files "
                         "WHERE cloud_path LIKE 'Backup/{2}/%' ORDER BY folder_id = {0} AND "
                         "local_path = '{1}', cloud_path",
                         here->id, local.native(), folder));
    if (!same) {
      EXPECT_EQ(entries.size(), 2u);  // the other's, moved aside with its copy, and ours
      EXPECT_EQ(entries.back(), "1|1|Backup/" + folder + "/IMG.JPG");
    } else if (c.origin != Origin::OwnMovedAside) {
      // The entry is this folder's and path's now, and the other's is gone.
      EXPECT_EQ(entries, (std::vector<std::string>{"1|1|Backup/" + folder + "/IMG.JPG"}));
    } else {
      EXPECT_EQ(entries.size(), 2u);
      EXPECT_EQ(entries.back(), "1|1|Backup/" + folder + "/IMG_conflict_20260101_000000.JPG");
    }
  }
}

}  // namespace
}  // namespace vk
