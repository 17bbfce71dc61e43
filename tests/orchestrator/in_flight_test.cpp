// Removals that meet runs in flight: a removal waits for every run that may
// still send its path (an upload, a copy of the folder or of a folder above
// whose list holds it), across a restart, and is planned from the record
// when the run ends, whatever its end; a copy the record knows only by a
// run's note goes only when the remote holds what the note says was sent,
// checked with one listing for a folder's notes.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "orchestrator/orchestrator.h"
#include "orchestrator/orchestrator_fixture.h"
#include "storage/sent_notes.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class InFlightTest : public OrchestratorTest {
 protected:
  void SetUp() override {
    OrchestratorTest::SetUp();
    make_rule("r1", {target("A", "Backup")}, "sync");
    fake_rclone("echo \"$1 $2\" >> '" + calls_log() + "'");
  }

  // A task of the rule in the given state: an upload of `local`, or a copy
  // when `local` is a folder.
  QueueTask run_of(const fs::path& local, TaskStatus status = TaskStatus::InProgress) {
    const std::string relative = local.lexically_relative(source()).generic_string();
    QueueTask task =
        make_task("r1", local, "A", relative == "." ? "Backup" : "Backup/" + relative);
    task.status = status;
    EXPECT_TRUE(enqueue_task(db, task).has_value());
    return task;
  }
  void ends(const QueueTask& task, const char* status) {
    ASSERT_TRUE(update_task_status(db, task.id, status, std::nullopt).has_value());
  }

  // The record notes that `task` handed `local` to rclone for
  // A:Backup/<its path>, as `stamp` says, under the listing root `root`
  // (empty: the copy's own path).
  void noted(const QueueTask& task, const fs::path& local, FileStamp stamp,
             const std::string& root = {}) {
    auto folder = folder_for_sending(db, "r1", source());
    ASSERT_TRUE(folder.has_value());
    const std::string cloud = "Backup/" + local.lexically_relative(source()).generic_string();
    SentNote note;
    note.rule_id = "r1";
    note.folder_id = folder->id;
    note.remote = "A";
    note.local_path = local.native();
    note.cloud_path = cloud;
    note.listing_root = root.empty() ? cloud : root;
    note.size = stamp.size;
    note.modified_ns = stamp.modified_ns;
    note.noted_at = task_timestamp_now();
    note.task_id = task.id;
    ASSERT_TRUE(store_sent_notes(db, {note}).has_value());
  }
  // A copy of `local` at the remote, its stamp as the remote keeps it.
  FileStamp at_remote(const fs::path& local, const std::string& text) {
    const fs::path copy =
        remote_dir("A") / "Backup" / local.lexically_relative(source());
    test::write_file(copy, text);
    return file_stamp(copy).value_or(FileStamp{});
  }
  bool at_remote(const fs::path& local) {
    return fs::exists(remote_dir("A") / "Backup" / local.lexically_relative(source()));
  }
  void removed(const fs::path& path, bool folder = false) {
    OrchestratorEvent e = event("r1", OrchestratorEventKind::Removed, {path});
    if (folder) e.folders.push_back(path);
    handle(e);
    join_spawned();
  }
  std::string waits_for() { return one("SELECT waits_for FROM pending_deletions"); }
  void restart() {
    orchestrator = std::make_unique<Orchestrator>(queue, shared, rclone, 1);
    orchestrator->spawn_deletion = [this](DeletionRun run) {
      std::lock_guard lock(spawned_mutex);
      spawned.emplace_back(std::move(run.work));
    };
    (void)resume_pending_deletions(*orchestrator);
  }
};

// A file removed while its upload runs or waits to retry: the deletion
// waits for that run, and at its end (heard, or found at the next start)
// is planned from the record as it is then: the entry the run wrote, an
// older entry the run did not replace, the note of a run that failed
// (deleted only when the copy there is the one noted).
TEST_F(InFlightTest, ARemovalWaitsForItsRunAndIsPlannedFromTheRecordAtItsEnd) {
  enum class Left { Entry, OlderEntry, NoteOfWhatLanded, NoteOfWhatNeverLanded, Nothing };
  struct Case {
    const char* what;
    TaskStatus state;
    const char* end;
    Left left;
    bool restart;
    bool deleted;
  };
  const Case cases[] = {
      {"completed", TaskStatus::InProgress, "completed", Left::Entry, false, true},
      {"completed before a restart", TaskStatus::InProgress, "completed", Left::Entry, true, true},
      {"a newer version failed", TaskStatus::InProgress, "failed", Left::OlderEntry, false, true},
      {"failed once its copy landed", TaskStatus::InProgress, "failed", Left::NoteOfWhatLanded,
       false, true},
      {"failed, then a restart", TaskStatus::RetryPending, "failed", Left::NoteOfWhatLanded, true,
       true},
      {"failed before it sent anything", TaskStatus::InProgress, "failed",
       Left::NoteOfWhatNeverLanded, false, false},
      {"nothing ever sent", TaskStatus::RetryPending, "failed", Left::Nothing, false, false},
  };
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = source() / ("f" + std::to_string(index++) + ".txt");
    const QueueTask run = run_of(file, c.state);
    if (c.left == Left::OlderEntry) {
      (void)at_remote(file, "versión anterior");
      was_sent("r1", file, "A", "Backup/" + file.filename().string());
    }
    test::LogCapture log;
    removed(file);
    EXPECT_EQ(waits_for(), run.id);
    EXPECT_EQ(calls().find(file.filename().string()), std::string::npos) << calls();
    switch (c.left) {
      case Left::Entry:
        (void)at_remote(file, "enviado");
        was_sent("r1", file, "A", "Backup/" + file.filename().string());
        break;
      case Left::NoteOfWhatLanded:
        noted(run, file, at_remote(file, "enviado"));
        break;
      case Left::NoteOfWhatNeverLanded:
        noted(run, file, FileStamp{7, 1});
        (void)at_remote(file, "de otro equipo");
        break;
      case Left::OlderEntry:
      case Left::Nothing:
        break;
    }
    ends(run, c.end);
    if (c.restart) {
      restart();
    } else {
      EXPECT_EQ(upload_ended(*orchestrator, run.id), 1u);
    }
    join_spawned();
    const std::string text = log.text();
    EXPECT_EQ(at_remote(file), c.left != Left::Nothing && !c.deleted);
    EXPECT_EQ(test::count_of(text, "no es la que se envió desde aquí"),
              c.left == Left::NoteOfWhatNeverLanded ? 1 : 0)
        << text;
    EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM sent_notes"), "0");
    EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files"), "0");
  }
}

// Which runs a removal waits for: a copy of a folder above only when its
// noted list holds the file; a removed folder also for the runs below it.
// Of several, it waits for each in turn, then deletes what they left.
TEST_F(InFlightTest, ARemovalWaitsForTheRunsWhoseListsHoldIt) {
  const fs::path file = source() / "Sub" / "a.txt";
  const QueueTask listing_it = run_of(source());
  const QueueTask not_listing = run_of(source() / "Sub");
  noted(listing_it, file, at_remote(file, "de la copia"), "Backup");
  // The copy of Sub noted another file only.
  noted(not_listing, source() / "Sub" / "b.txt", FileStamp{1, 1}, "Backup/Sub");
  const QueueTask upload = run_of(file, TaskStatus::RetryPending);
  removed(file);
  EXPECT_EQ(waits_for(), listing_it.id);
  ends(listing_it, "completed");
  EXPECT_EQ(upload_ended(*orchestrator, listing_it.id), 1u);
  EXPECT_EQ(waits_for(), upload.id);
  EXPECT_TRUE(at_remote(file));
  ends(upload, "failed");
  EXPECT_EQ(upload_ended(*orchestrator, upload.id), 1u);
  join_spawned();
  EXPECT_FALSE(at_remote(file));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");

  // A folder removed while a copy of it runs: at the copy's end, what it
  // recorded goes, and the folders it leaves empty.
  const fs::path folder = source() / "Nueva";
  const QueueTask copy = run_of(folder);
  removed(folder, true);
  EXPECT_EQ(waits_for(), copy.id);
  for (const char* name : {"x.txt", "Dentro/y.txt"}) {
    (void)at_remote(folder / name, name);
    was_sent("r1", folder / name, "A", std::string("Backup/Nueva/") + name);
  }
  ends(copy, "completed");
  EXPECT_EQ(upload_ended(*orchestrator, copy.id), 1u);
  join_spawned();
  EXPECT_FALSE(fs::exists(remote_dir("A") / "Backup" / "Nueva"));

  // A run whose end was never heard (its row went unrun) lets its deletion
  // go at the next periodic look.
  const fs::path late = source() / "tarde.txt";
  const QueueTask unheard = run_of(late);
  removed(late);
  noted(unheard, late, at_remote(late, "tarde"));
  sql("DELETE FROM task_queue WHERE id = '" + unheard.id + "'");
  EXPECT_EQ(settle_ended_waits(*orchestrator), 1u);
  join_spawned();
  EXPECT_FALSE(at_remote(late));
}

// A folder removed once the copy that carried its files was cut off (no
// entry, one note each): each copy that is the one noted goes, another
// device's copy stays with one WARN, and the notes are checked with one
// listing of the copy's cloud folder.
TEST_F(InFlightTest, AFoldersNotedCopiesAreCheckedWithOneListing) {
  const fs::path folder = source() / "Fotos";
  const QueueTask copy = run_of(source());
  for (int i = 1; i <= 6; ++i) {
    const fs::path photo = folder / ("IMG_000" + std::to_string(i) + ".JPG");
    test::write_file(photo, "foto");
    noted(copy, photo, at_remote(photo, "foto " + std::to_string(i)), "Backup");
  }
  const fs::path other = folder / "IMG_0006.JPG";
  (void)at_remote(other, "otro equipo, más largo");
  ends(copy, "interrupted");
  restart();
  fs::remove_all(folder);
  test::LogCapture log;
  removed(folder, true);
  const std::string text = log.text();
  for (int i = 1; i <= 5; ++i)
    EXPECT_FALSE(at_remote(folder / ("IMG_000" + std::to_string(i) + ".JPG"))) << i;
  EXPECT_TRUE(at_remote(other));
  EXPECT_EQ(test::count_of(text, "no es la que se envió desde aquí"), 1) << text;
  EXPECT_EQ(test::count_of(calls(), "lsjson A:Backup\n"), 1) << calls();
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_notes"), "0");
}

// The program's end cutting off the listing a noted copy's deletion waits
// for leaves the deletion and its note for the next start, with no WARN.
TEST_F(InFlightTest, AListingCutOffByTheEndKeepsTheNotedCopysDeletion) {
  const fs::path file = source() / "a.txt";
  test::write_file(file, "a");
  const QueueTask upload = run_of(file);
  noted(upload, file, at_remote(file, "a"));
  ends(upload, "interrupted");
  const fs::path listing = root() / "listing-started";
  fake_rclone("if [ \"$1\" = lsjson ]; then : > '" + listing.string() +
              "'; sleep 1; echo 'Failed to lsjson: broken' >&2; exit 1; fi");
  restart();
  fs::remove(file);
  test::LogCapture log;
  handle(event("r1", OrchestratorEventKind::Removed, {file}));
  for (int tries = 0; tries < 200 && !fs::exists(listing); ++tries)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool listed = fs::exists(listing);
  stop_taking_deletions(*orchestrator);
  join_spawned();
  const std::string text = log.text();
  ASSERT_TRUE(listed) << text;
  EXPECT_TRUE(at_remote(file));
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "1");
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_notes"), "1");
  EXPECT_EQ(test::count_of(text, "No se pudo comprobar"), 0) << text;
}

}  // namespace
}  // namespace vk
