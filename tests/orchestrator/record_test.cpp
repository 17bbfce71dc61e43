// What the record of sent files lets a removal delete: the deletions a
// removal derives from it, a folder found replaced at the rule's path, the
// record kept to the rule as it is saved, and the record's start from an
// older history.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "orchestrator/orchestrator.h"
#include "orchestrator/orchestrator_fixture.h"
#include "storage/settings.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

class RecordTest : public OrchestratorTest {
 protected:
  std::vector<std::string> derived(const std::string& rule_id, const fs::path& path,
                                   DeletionKind kind = DeletionKind::File) {
    auto rule = lookup(rule_id);
    EXPECT_TRUE(rule.has_value());
    std::vector<std::string> specs;
    if (!rule) return specs;
    for (const PendingDeletion& d : removal_deletions(shared, *rule, path, kind))
      specs.push_back(d.remote_spec);
    return specs;
  }

  SyncRule stored_rule(const std::string& id) {
    for (SyncRule& rule : load_sync_rules(db).value_or(std::vector<SyncRule>{}))
      if (rule.id == id) return rule;
    ADD_FAILURE() << "no rule " << id;
    return {};
  }
};

using Specs = std::vector<std::string>;

// (record, rule as it is now, removal) → the deletions derived: only a copy
// the record holds, of the folder at the rule's path, under a target the
// rule still has and at the cloud path it gives the file now.
TEST_F(RecordTest, RemovalsDeleteOnlyWhatTheRecordHoldsAsTheRuleIsNow) {
  pool_of_a_and_b();
  make_rule("r1", {target("A", "Backup"), target("Pool", "Espejo", "jbod_1")}, "sync");
  make_rule("r2", {target("C", "Otra")}, "sync");
  was_sent("r1", source() / "a.txt", "A", "Backup/a.txt");
  was_sent("r1", source() / "a.txt", "B", "Espejo/a.txt", "jbod_1");
  was_sent("r1", source() / "sub/b.txt", "A", "Backup/sub/b.txt");
  was_sent("r1", source() / "sub/c.txt", "A", "Backup/sub/c.txt");
  was_sent("r1", source() / "old.txt", "A", "Viejo/old.txt");     // a target path since changed
  was_sent("r1", source() / "gone.txt", "Z", "Backup/gone.txt");  // a target since removed
  was_sent("r2", source() / "r2.txt", "C", "Otra/r2.txt");
  struct Case {
    const char* what;
    fs::path path;
    DeletionKind kind;
    Specs deletions;
  };
  const Case cases[] = {
      {"a file sent to both targets",
       source() / "a.txt",
       DeletionKind::File,
       {"A:Backup/a.txt", "B:Espejo/a.txt"}},
      {"a folder: its files, then rmdirs where they were",
       source() / "sub",
       DeletionKind::Folder,
       {"A:Backup/sub/b.txt", "A:Backup/sub/c.txt", "A:Backup/sub"}},
      {"a file never sent", source() / "never.txt", DeletionKind::File, {}},
      {"a folder nothing was sent from", source() / "empty", DeletionKind::Folder, {}},
      {"a target path changed since", source() / "old.txt", DeletionKind::File, {}},
      {"a target removed since", source() / "gone.txt", DeletionKind::File, {}},
      {"another rule's file", source() / "r2.txt", DeletionKind::File, {}},
      {"the rule's folder itself", source(), DeletionKind::Folder, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(derived("r1", c.path, c.kind), c.deletions) << c.what;
  // A disabled account gets nothing, and its entries stay for later.
  ASSERT_TRUE(set_setting(db, "disabled_remotes", R"(["B"])").has_value());
  EXPECT_EQ(derived("r1", source() / "a.txt"), (Specs{"A:Backup/a.txt"}));
}

// A folder's stored `rmdirs` outlives the entries below it, which go as
// their own deletions run (a restart between them, or a slot that took the
// files first): it still runs while it is the folder's cloud path under a
// target of the rule, and only then.
TEST_F(RecordTest, AStoredFolderRemovalRunsAfterItsFilesEntriesWent) {
  make_rule("r1", {target("A", "Backup")}, "sync");
  test::write_file(source() / "keep.txt", "still here");
  was_sent("r1", source() / "keep.txt", "A", "Backup/keep.txt");
  struct Case {
    const char* what;
    const char* folder;
    const char* spec;
    bool back;  // the local folder is there again
    bool runs;
  };
  const Case cases[] = {
      {"the folder's cloud path", "viejo", "A:Backup/viejo", false, true},
      {"another cloud folder", "otro", "A:Ajeno/otro", false, false},
      {"a remote the rule does not send to", "tercero", "Z:Backup/tercero", false, false},
      {"the folder is back", "vuelto", "A:Backup/vuelto", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string cloud = std::string(c.spec).substr(2);
    fs::create_directories(remote_dir("A") / cloud / "vacia");
    if (c.back) fs::create_directories(source() / c.folder);
    ASSERT_TRUE(store_pending_deletion(db, PendingDeletion{0, "r1", (source() / c.folder).string(),
                                                           c.spec, DeletionKind::Folder})
                    .has_value());
    (void)resume_pending_deletions(*orchestrator);
    join_spawned();
    EXPECT_EQ(fs::exists(remote_dir("A") / cloud), !c.runs);
    EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
  }
}

// Another folder at the rule's path (here its link pointed elsewhere while
// nothing watched): nothing missing from it is deleted, one WARN names both
// folders and the rule's check says so; the first folder, back, is known.
TEST_F(RecordTest, AFolderReplacedAtTheRulesPathDerivesNoRemoval) {
  const fs::path card_a = root() / "card_a";
  const fs::path card_b = root() / "card_b";
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "LABEL.txt"})
    test::write_file(card_a / name, std::string("A ") + name);
  test::write_file(card_b / "IMG_0001.JPG", "B");
  fs::remove_all(source());
  fs::create_symlink(card_a, source());
  make_rule("r1", {target("A", "CAM")}, "sync");
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "LABEL.txt"}) {
    was_sent("r1", source() / name, "A", std::string("CAM/") + name);
    test::write_file(remote_dir("A") / "CAM" / name, "copia");
  }
  fs::remove(source());
  fs::create_symlink(card_b, source());

  test::LogCapture log;
  OrchestratorEvent whole = event("r1", OrchestratorEventKind::Changed, {source()});
  whole.after_unwatched = true;
  handle(whole);
  handle(event("r1", OrchestratorEventKind::Removed, {source() / "LABEL.txt"}));
  join_spawned();
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "LABEL.txt"})
    EXPECT_TRUE(fs::exists(remote_dir("A") / "CAM" / name)) << name;
  const std::string text = log.text();
  EXPECT_EQ(test::count_of(text, "hay otro disco o carpeta"), 1) << text;
  auto check = load_folder_check(db, "r1");
  ASSERT_TRUE(check.has_value() && check->has_value());
  EXPECT_TRUE((*check)->replaced);
  EXPECT_NE((*check)->shown, (*check)->previous_shown);
  EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");

  // The first card back: known again, and what went from it while away goes.
  fs::remove(source());
  fs::create_symlink(card_a, source());
  fs::remove(card_a / "IMG_0002.JPG");
  handle(whole);
  join_spawned();
  EXPECT_FALSE(fs::exists(remote_dir("A") / "CAM/IMG_0002.JPG"));
  EXPECT_TRUE(fs::exists(remote_dir("A") / "CAM/IMG_0001.JPG"));
  check = load_folder_check(db, "r1");
  ASSERT_TRUE(check.has_value() && check->has_value());
  EXPECT_FALSE((*check)->replaced);
}

// A rule saved with another folder or targets keeps only the entries that
// still fit it, and a switch to `sync` forgets the files already gone: no
// deletion follows from any of it.
TEST_F(RecordTest, ASavedRuleKeepsOnlyTheEntriesThatFitIt) {
  test::write_file(source() / "g.txt", "g");
  test::write_file(source() / "Work/g.txt", "w");
  struct Case {
    const char* what;
    std::string folder;     // the rule's folder after the save
    SyncTarget target;      // its one target after the save
    const char* strategy;   // before: copy
    std::string remaining;  // the local paths still recorded, relative to source()
  };
  const Case cases[] = {
      {"unchanged", source().string(), target("A", "P"), "copy", "gone.txt g.txt Work/g.txt"},
      {"a sub-folder now", (source() / "Work").string(), target("A", "P"), "copy", ""},
      {"another cloud folder", source().string(), target("A", "Q"), "copy", ""},
      {"another remote", source().string(), target("B", "P"), "copy", ""},
      {"switched to sync", source().string(), target("A", "P"), "sync", "g.txt Work/g.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM sync_rules");
    const SyncRule before = make_rule("r1", {target("A", "P")}, "copy");
    for (const char* name : {"g.txt", "Work/g.txt", "gone.txt"})
      was_sent("r1", source() / name, "A", std::string("P/") + name);
    SyncRule after = before;
    after.source_path = c.folder;
    after.targets = {c.target};
    after.strategy = c.strategy;
    ASSERT_TRUE(insert_sync_rule(db, after).has_value());
    fit_record_to_rule(db, after, before);
    std::string remaining;
    for (const std::string& row :
         rows("SELECT local_path FROM sent_files ORDER BY local_path DESC")) {
      if (!remaining.empty()) remaining += ' ';
      remaining += fs::path(row).lexically_relative(source()).string();
    }
    EXPECT_EQ(remaining, c.remaining);
  }
}

// Under keep_both, ask_user and keep_newest a cloud copy edited since the
// recorded upload is another device's now: it stays, with one WARN.
TEST_F(RecordTest, ACloudCopyChangedSinceItsUploadIsKept) {
  struct Case {
    const char* conflict;
    bool edited;  // the cloud copy changed after the recorded upload
    bool kept;
  };
  const Case cases[] = {{"keep_both", true, true},
                        {"ask_user", true, true},
                        {"keep_newest", true, true},
                        {"keep_local", true, false},
                        {"keep_both", false, false}};
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.conflict) + (c.edited ? " edited" : " as sent"));
    const std::string name = "k" + std::to_string(index++) + ".txt";
    make_rule("r1", {target("A", "Backup")}, "sync", c.conflict);
    test::write_file(source() / name, "local");
    was_sent("r1", source() / name, "A", "Backup/" + name, "", task_timestamp_now());
    test::write_file(remote_dir("A") / "Backup" / name, c.edited ? "edited elsewhere" : "local");
    if (!c.edited) test::set_mtime(remote_dir("A") / "Backup" / name, std::chrono::seconds(-60));
    fs::remove(source() / name);
    test::LogCapture log;
    handle(event("r1", OrchestratorEventKind::Removed, {source() / name}));
    join_spawned();
    EXPECT_EQ(fs::exists(remote_dir("A") / "Backup" / name), c.kept);
    EXPECT_EQ(test::count_of(log.text(), "cambió desde que se subió"), c.kept ? 1 : 0)
        << log.text();
    EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files WHERE local_path = '" +
                  (source() / name).string() + "'"),
              "0");
  }
}

// A database from before the record: each completed single upload that
// still fits its rule becomes an entry (its time unknown); a file gone by
// then is not mirrored unless a stored deletion waits for it; stored
// deletions the record does not back are dropped; it all happens once.
TEST_F(RecordTest, TheRecordStartsOnceFromAnOlderHistory) {
  make_rule("r1", {target("A", "Backup")}, "sync");
  test::write_file(source() / "here.txt", "aqui");
  const auto upload = [&](const std::string& id, const std::string& name, const char* status) {
    const std::string local = (source() / name).string();
    sql(
        fmt::format("INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, "
                    "status) VALUES ('{0}', 'r1', '{1}', 'A', 'Backup/{2}', '{3}');"
                    "INSERT INTO transfer_history (task_id, filename, local_path, target_name, "
                    "status, size_bytes, timestamp) VALUES ('{0}', '{2}', '{1}', 'A', '{3}', 4, "
                    "'2026-01-01 10:00:00')",
                    id, local, name, status));
  };
  upload("t1", "here.txt", "completed");
  upload("t2", "removed.txt", "completed");   // removed while the old version was stopped
  upload("t3", "deleting.txt", "completed");  // its deletion was stored
  upload("t4", "failed.txt", "failed");
  sql(
      fmt::format("INSERT INTO pending_deletions (rule_id, local_path, remote_spec) VALUES "
                  "('r1', '{}', 'A:Backup/deleting.txt'), ('r1', '{}', 'A:Backup/never.txt')",
                  (source() / "deleting.txt").string(), (source() / "never.txt").string()));
  test::LogCapture log;
  seed_sent_record(db);
  EXPECT_EQ(rows("SELECT local_path, cloud_path, size_bytes, modified_ns, sent_at FROM sent_files "
                 "ORDER BY local_path"),
            (std::vector<std::string>{(source() / "deleting.txt").string() +
                                          "|Backup/deleting.txt|4|NULL|2026-01-01T10:00:00+00:00",
                                      (source() / "here.txt").string() +
                                          "|Backup/here.txt|4|NULL|2026-01-01T10:00:00+00:00"}));
  EXPECT_EQ(rows("SELECT remote_spec FROM pending_deletions"),
            (std::vector<std::string>{"A:Backup/deleting.txt"}));
  const std::string text = log.text();
  EXPECT_EQ(test::count_of(text, "Regla 'Regla r1': 1 archivos se quitaron"), 1) << text;
  EXPECT_EQ(test::count_of(text, "1 eliminaciones guardadas por una versión anterior"), 1) << text;
  sql("DELETE FROM sent_files");
  seed_sent_record(db);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files"), "0");
}

}  // namespace
}  // namespace vk
