// What the runs note in the record before rclone reads a file, and what
// their end leaves: real workers, Debian's rclone on alias remotes, a shell
// stand-in that reads the record (with sqlite3) just before it hands its
// arguments on, and ends with an error where the case says so.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "queue/engine_fixture.h"
#include "storage/sent_notes.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class InFlightRunsTest : public test::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    make_rule("r1", {target("A", "Backup")});
    start_workers();
  }

  // The stand-in: for a run of `command`, the notes the record holds go to
  // seen.log, `before` runs, then the real rclone, then `after`; with the
  // file `fail` there, the run ends with an error whatever rclone did.
  void stand_in(const std::string& command, const std::string& before = {},
                const std::string& after = {}) {
    fake_rclone("if [ \"$1\" = " + command + " ]; then\n  sqlite3 '" + db_path().string() +
                "' \"SELECT local_path || '|' || size_bytes || '|' || cloud_path || '|' || "
                "listing_root || '|' || kind FROM sent_notes ORDER BY local_path\" > '" +
                seen_log() + "'\n" + before + "\n  /usr/bin/rclone \"$@\"\n  rc=$?\n" + after +
                "\n  [ ! -e '" + fail_flag() + "' ] || exit 1\n  exit $rc\nfi");
  }
  std::string seen_log() const { return (root() / "seen.log").string(); }
  std::string fail_flag() const { return (root() / "fail").string(); }
  std::vector<std::string> seen() {
    std::vector<std::string> lines;
    std::string text = test::read_file(seen_log());
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      lines.push_back(text.substr(at, end - at));
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return lines;
  }
  void run_to(const QueueTask& task, const std::string& status) {
    auto sent = queue->enqueue(task);
    ASSERT_TRUE(sent.has_value()) << sent.error();
    ASSERT_TRUE(wait_status(task.id, status)) << status_of(task.id);
  }
  std::vector<std::string> notes() {
    return rows("SELECT local_path || '|' || kind FROM sent_notes ORDER BY local_path");
  }
  std::vector<std::string> entries() {
    return rows("SELECT local_path || '|' || size_bytes FROM sent_files ORDER BY local_path");
  }
  std::string remote(const std::string& relative) {
    return test::read_file(remote_dir("A") / "Backup" / relative);
  }
};

using Lines = std::vector<std::string>;

// A single upload notes its file before rclone reads it; a completed run
// replaces the note with the entry, one that rclone ends with an error
// (after the data landed, here) leaves the note and records nothing.
TEST_F(InFlightRunsTest, AnUploadIsNotedBeforeRcloneReadsItAndItsEndDecidesTheNote) {
  stand_in("copyto");
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "ended with an error" : "completed");
    const std::string name = fails ? "roto.txt" : "bien.txt";
    const fs::path local = source() / name;
    test::write_file(local, "contenido");
    if (fails) test::write_file(fail_flag(), "");
    const QueueTask task = make_task("r1", local, "A", "Backup/" + name);
    run_to(task, fails ? "failed" : "completed");
    fs::remove(fail_flag());
    EXPECT_EQ(seen(), Lines{local.string() + "|9|Backup/" + name + "|Backup/" + name + "|sending"});
    EXPECT_EQ(remote(name), "contenido");
    EXPECT_EQ(rows("SELECT task_id FROM sent_notes WHERE local_path = '" + local.string() + "'"),
              fails ? Lines{task.id} : Lines{});
    EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files WHERE local_path = '" + local.string() + "'"),
              fails ? "0" : "1");
  }
}

// A folder copy notes every file of its list under its cloud folder before
// rclone runs. Once it ends without error, each file rclone's log names as
// copied is recorded with the size and time the walk read, even one removed
// just after rclone sent it; one removed before rclone read it leaves no
// entry and no note. A copy rclone ends with an error leaves every note.
TEST_F(InFlightRunsTest, AFolderCopyNotesItsListAndRecordsWhatRcloneSaysItCopied) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "ended with an error" : "completed");
    const std::string folder = fails ? "Rota" : "Bien";
    const fs::path at = source() / folder;
    for (const char* name : {"a.txt", "antes.txt", "despues.txt"})
      test::write_file(at / name, std::string("texto de ") + name);
    stand_in("copy", "  rm '" + (at / "antes.txt").string() + "'",
             "  rm '" + (at / "despues.txt").string() + "'");
    if (fails) test::write_file(fail_flag(), "");
    QueueTask task = make_task("r1", at, "A", "Backup/" + folder);
    task.rule_folder = source();
    run_to(task, fails ? "failed" : "completed");
    fs::remove(fail_flag());
    const std::string base = at.string() + "/";
    const std::string cloud = "|Backup/" + folder + "/";
    const std::string root = "|Backup/" + folder + "|sending";
    EXPECT_EQ(seen(), (Lines{base + "a.txt|14" + cloud + "a.txt" + root,
                             base + "antes.txt|18" + cloud + "antes.txt" + root,
                             base + "despues.txt|20" + cloud + "despues.txt" + root}));
    EXPECT_EQ(remote(folder + "/despues.txt"), "texto de despues.txt");
    EXPECT_FALSE(fs::exists(remote_dir("A") / "Backup" / folder / "antes.txt"));
    sql("DELETE FROM sent_files WHERE local_path NOT LIKE '" + base + "%';"
        "DELETE FROM sent_notes WHERE local_path NOT LIKE '" + base + "%'");
    if (fails) {
      EXPECT_EQ(entries(), Lines{});
      EXPECT_EQ(notes(), (Lines{base + "a.txt|sending", base + "antes.txt|sending",
                                base + "despues.txt|sending"}));
    } else {
      EXPECT_EQ(entries(), (Lines{base + "a.txt|14", base + "despues.txt|20"}));
      EXPECT_EQ(notes(), Lines{});
    }
    sql("DELETE FROM sent_files; DELETE FROM sent_notes");
  }
}

// Where rclone compares sizes alone, a file a copy finds already there, of
// the same size, and leaves as it is, is noted as found (it is not recorded
// as sent), and stays noted copy after copy; once it changes here, even to
// other bytes of the same size, the next copy sends it whatever rclone
// compares, and its entry takes the note's place.
TEST_F(InFlightRunsTest, AFileFoundAtASizeOnlyRemoteIsSentOnceItChanges) {
  test::ScopedEnv size_only("RCLONE_SIZE_ONLY", "true");
  test::write_file(source() / "Z" / "z.txt", "zeta-local");
  test::write_file(source() / "Z" / "nuevo.txt", "nuevo");
  test::write_file(remote_dir("A") / "Backup" / "Z" / "z.txt", "zeta-otro!");
  const auto copy = [&] {
    QueueTask task = make_task("r1", source() / "Z", "A", "Backup/Z");
    task.rule_folder = source();
    run_to(task, "completed");
  };
  const std::string z = (source() / "Z" / "z.txt").string();
  copy();
  const std::string found_at = one("SELECT noted_at FROM sent_notes");
  EXPECT_EQ(notes(), Lines{z + "|found"});
  EXPECT_EQ(entries(), Lines{(source() / "Z" / "nuevo.txt").string() + "|5"});
  EXPECT_EQ(remote("Z/z.txt"), "zeta-otro!");
  copy();
  EXPECT_EQ(notes(), Lines{z + "|found"});
  EXPECT_EQ(one("SELECT noted_at FROM sent_notes"), found_at);
  EXPECT_EQ(remote("Z/z.txt"), "zeta-otro!");
  test::write_file(z, "zeta-LOCAL");
  copy();
  EXPECT_EQ(remote("Z/z.txt"), "zeta-LOCAL");
  EXPECT_EQ(notes(), Lines{});
  EXPECT_EQ(one("SELECT size_bytes FROM sent_files WHERE local_path = '" + z + "'"), "10");
}

}  // namespace
}  // namespace vk
