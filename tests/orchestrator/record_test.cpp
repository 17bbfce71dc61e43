// What the record of sent files lets a removal delete: the deletions a
// removal derives from it, a folder found replaced at the rule's path, the
// record kept to the rule as it is saved, and the record's start from an
// older history.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/folder_identity.h"
#include "orchestrator/orchestrator.h"
#include "orchestrator/orchestrator_fixture.h"
#include "orchestrator/removals.h"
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

  // The look of a start (or a rule switched on) at r1's folder: its log.
  std::string look_after_unwatched_time() {
    OrchestratorEvent whole = event("r1", OrchestratorEventKind::Changed, {source()});
    whole.after_unwatched = true;
    test::LogCapture log;
    handle(whole);
    join_spawned();
    return log.text();
  }

  // r1 afresh (`sync` to A:M), having sent `names` from its folder, their
  // copies at A:M.
  void sent_afresh(const std::vector<std::string>& names) {
    sql("DELETE FROM sent_files; DELETE FROM sent_folders; DELETE FROM sent_folder_checks; "
        "DELETE FROM pending_deletions");
    fs::remove_all(source());
    fs::remove_all(remote_dir("A"));
    make_rule("r1", {target("A", "M")}, "sync");
    for (const std::string& name : names) {
      test::write_file(source() / name, name);
      was_sent("r1", source() / name, "A", "M/" + name);
      test::write_file(remote_dir("A") / "M" / name, name);
    }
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

// Another card with the identity of the first (same make, same reader: here
// the one folder, its files swapped while nothing watched): none of the
// files the record knows is what was sent, so what it holds of the first is
// set apart for good. The second card's files are recorded on their own,
// derive no deletion of the first's, and go over none of its copies; the
// first card back is known again, and its file whose copy was moved aside
// for the second's is already in the cloud.
TEST_F(RecordTest, AFolderReplacedByItsContentIsAnotherFolderOnEveryRoad) {
  make_rule("r1", {target("A", "CAM")}, "sync");
  const fs::path stash_a = root() / "stash_a";
  const fs::path stash_b = root() / "stash_b";
  fs::create_directories(stash_a);
  fs::create_directories(stash_b);
  const auto swap_in = [&](const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(source()))
      fs::rename(entry.path(), to / entry.path().filename());
    for (const auto& entry : fs::directory_iterator(from))
      fs::rename(entry.path(), source() / entry.path().filename());
  };
  const auto cloud = [&](const std::string& name) { return remote_dir("A") / "CAM" / name; };
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "LABEL.txt"}) {
    test::write_file(source() / name, std::string("A ") + name);
    was_sent("r1", source() / name, "A", std::string("CAM/") + name);
    test::write_file(cloud(name), std::string("A ") + name);
  }
  const std::int64_t card_a = folder_now(db, "r1", source())->id;
  // Card B: two names of card A's, other bytes.
  test::write_file(stash_b / "IMG_0001.JPG", "B IMG_0001.JPG, otra foto");
  test::write_file(stash_b / "LABEL.txt", "B LABEL.txt");
  swap_in(stash_b, stash_a);

  OrchestratorEvent whole = event("r1", OrchestratorEventKind::Changed, {source()});
  whole.after_unwatched = true;
  std::string text;
  {
    test::LogCapture log;
    handle(whole);
    handle(event("r1", OrchestratorEventKind::Removed, {source() / "IMG_0002.JPG"}));
    join_spawned();
    text = log.text();
  }
  EXPECT_EQ(test::count_of(text, "ninguno de los 3 archivos que el registro conoce en '" +
                                     source().string() + "' es el que se envió"),
            1)
      << text;
  EXPECT_EQ(test::count_of(text, "otro disco o carpeta"), 0) << text;
  for (const char* name : {"IMG_0001.JPG", "IMG_0002.JPG", "LABEL.txt"})
    EXPECT_TRUE(fs::exists(cloud(name))) << name;
  auto check = load_folder_check(db, "r1");
  ASSERT_TRUE(check.has_value() && check->has_value());
  EXPECT_TRUE((*check)->replaced);
  // Card B is a folder of its own: card A's copies are another folder's to
  // it, moved aside before its files go up.
  const auto card_b = folder_for_sending(db, "r1", source());
  ASSERT_TRUE(card_b.has_value());
  EXPECT_NE(card_b->id, card_a);
  QueueTask upload = make_task("r1", source() / "IMG_0001.JPG", "A", "CAM/IMG_0001.JPG");
  CopyOrigin origin =
      copy_origin(db, upload, card_b->id, "A", "CAM/IMG_0001.JPG", upload.local_path);
  ASSERT_TRUE(origin.other.has_value());
  EXPECT_EQ(origin.other->folder_id, card_a);
  EXPECT_FALSE(origin.ours.has_value());
  // What that upload leaves: card A's copies aside, card B's recorded.
  for (const char* name : {"IMG_0001.JPG", "LABEL.txt"}) {
    const std::string moved = conflict_rename_path(std::string("CAM/") + name, "_conflict_20260101_000000");
    auto entries = sent_files_to(db, "r1", "A", std::string("CAM/") + name);
    ASSERT_TRUE(entries.has_value() && entries->size() == 1);
    ASSERT_TRUE(move_sent_file(db, entries->front(), moved).has_value());
    fs::rename(cloud(name), remote_dir("A") / moved);
    was_sent("r1", source() / name, "A", std::string("CAM/") + name, "",
             "2026-02-01T00:00:00+00:00");
    test::write_file(cloud(name), std::string(name == std::string("LABEL.txt")
                                                  ? "B LABEL.txt"
                                                  : "B IMG_0001.JPG, otra foto"));
  }
  EXPECT_EQ(one(fmt::format("SELECT COUNT(*) FROM sent_files WHERE folder_id = {}", card_b->id)),
            "2");

  // A second start with card B still in: no other disk, and a live removal
  // of its label deletes card B's copy, none of card A's.
  {
    test::LogCapture log;
    handle(whole);
    fs::remove(source() / "LABEL.txt");
    handle(event("r1", OrchestratorEventKind::Removed, {source() / "LABEL.txt"}));
    join_spawned();
    text = log.text();
  }
  EXPECT_FALSE(fs::exists(cloud("LABEL.txt")));
  EXPECT_TRUE(fs::exists(cloud("IMG_0002.JPG")));
  EXPECT_EQ(test::count_of(text, "WARN"), 0) << text;
  check = load_folder_check(db, "r1");
  EXPECT_FALSE((*check)->replaced);

  // Card A back: known again, its entries the folder's own, and its file
  // whose copy was moved aside is the one there: nothing to move or send.
  swap_in(stash_a, stash_b);
  {
    test::LogCapture log;
    handle(whole);
    join_spawned();
    text = log.text();
  }
  EXPECT_EQ(test::count_of(text, "vuelve a estar la carpeta desde la que se enviaron 3"), 1)
      << text;
  EXPECT_EQ(folder_now(db, "r1", source())->id, card_a);
  check = load_folder_check(db, "r1");
  EXPECT_FALSE((*check)->replaced);
  QueueTask again = make_task("r1", source() / "IMG_0001.JPG", "A", "CAM/IMG_0001.JPG");
  const ConflictCheck settled =
      check_conflict(rclone, again, "A", ConflictStrategy::KeepLocal, card_a, &db);
  EXPECT_EQ(settled.outcome, ConflictOutcome::SameFile);
  EXPECT_FALSE(settled.take_over.has_value());
  EXPECT_TRUE(fs::exists(cloud("IMG_0001.JPG")));
  // And what went from it while away is mirrored from its own entries.
  fs::remove(source() / "IMG_0002.JPG");
  handle(event("r1", OrchestratorEventKind::Removed, {source() / "IMG_0002.JPG"}));
  join_spawned();
  EXPECT_FALSE(fs::exists(cloud("IMG_0002.JPG")));
}

// What a look after an unwatched time makes of a folder's tally, for each
// way its identity names its volume: with a volume identifier edits stay
// edits however many; a share (a place, no disk) counts its changes in the
// half like a disk but is set apart when it fails; a mount known by its
// source alone is told by its content where nothing is gone, and needs
// every file still there as sent where some are.
TEST(UnwatchedJudgement, EachNamingOfTheVolumeIsJudgedByItsOwnRule) {
  using V = UnwatchedVerdict;
  using N = VolumeNaming;
  struct Case {
    std::size_t as_sent, changed, gone;
    N naming;
    V verdict;
  };
  const Case cases[] = {
      {0, 0, 0, N::Source, V::Nothing},
      {2, 2, 0, N::Source, V::Edits},    // half changed
      {1, 3, 0, N::Source, V::Another},  // more than half
      {0, 4, 0, N::Source, V::Another},  // none as sent
      {0, 4, 0, N::Identifier, V::Edits},
      {1, 3, 0, N::Identifier, V::Edits},
      {2, 2, 0, N::Place, V::Edits},
      {1, 3, 0, N::Place, V::Another},
      {0, 4, 0, N::Place, V::Another},
      {0, 3, 1, N::Identifier, V::Another},  // some gone, none as sent
      {0, 3, 1, N::Place, V::Another},
      {0, 0, 4, N::Source, V::UnmirroredApart},  // all gone
      {0, 0, 4, N::Identifier, V::Unmirrored},
      {0, 0, 4, N::Place, V::UnmirroredApart},
      {6, 0, 3, N::Source, V::Mirrored},  // a third gone
      {5, 1, 3, N::Source, V::UnmirroredApart},
      {5, 1, 3, N::Identifier, V::Mirrored},
      {5, 1, 3, N::Place, V::Mirrored},
      {3, 0, 6, N::Identifier, V::Unmirrored},
      {3, 0, 6, N::Place, V::UnmirroredApart},
  };
  for (const Case& c : cases) {
    FolderTally tally;
    tally.as_sent = c.as_sent;
    tally.changed = c.changed;
    tally.gone.assign(c.gone, "x");
    tally.known = c.as_sent + c.changed + c.gone;
    EXPECT_EQ(judge_unwatched(tally, c.naming), c.verdict)
        << c.as_sent << " " << c.changed << " " << c.gone << " " << static_cast<int>(c.naming);
  }
  // The naming read from stored identities.
  const std::pair<const char*, N> stored[] = {
      {"v1 uuid:0b8e3f0a-6f0e-4b8e-9d3c-4a1f1c2d3e4f /DCIM 12", N::Identifier},
      {"v1 mount:nfs4:nas:/export/fotos /DCIM -", N::Place},
      {"v1 mount:cifs://nas/fotos /DCIM -", N::Place},
      {"v1 mount:fuse.sshfs:ana@nas:/home/ana /DCIM -", N::Place},
      {"v1 mount:zfs:tank/fotos /DCIM 34", N::Place},
      {"v1 mount:tmpfs:tmpfs /DCIM 2", N::Source},
      {"v1 mount:ext4:/dev/vda /home/ana 11313861", N::Source},
      {"apart 3 v1 mount:nfs4:nas:/export /DCIM -", N::Source},
  };
  for (const auto& [text, naming] : stored) EXPECT_EQ(volume_naming(text), naming) << text;
}

// A tmpfs of the test's own at the rule's folder: an identity with no
// volume identifier, which the next card in the same place takes.
class CardTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (::mount("vk_card", source().c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "a tmpfs cannot be mounted here: " << std::strerror(errno);
    mounted_ = true;
  }
  void TearDown() override {
    if (mounted_) ::umount2(source().c_str(), MNT_DETACH);
    RecordTest::TearDown();
  }

  // The rule's four files sent and at the remote, as card A.
  void card_a_sent(const std::string& rule_id, const std::string& mode = "realtime") {
    sql("DELETE FROM sent_files; DELETE FROM sent_folders; DELETE FROM sent_folder_checks");
    for (const auto& entry : fs::directory_iterator(source())) fs::remove_all(entry.path());
    fs::remove_all(remote_dir("A"));
    SyncRule rule = make_rule(rule_id, {target("A", "CAM")}, "sync");
    rule.sync_mode = mode;
    ASSERT_TRUE(insert_sync_rule(db, rule).has_value());
    for (const std::string& name : kNames) {
      test::write_file(source() / name, "tarjeta A " + name);
      was_sent(rule_id, source() / name, "A", "CAM/" + name);
      test::write_file(cloud(name), "tarjeta A " + name);
    }
  }
  // Card B's file at `name`: other bytes, a minute older.
  void card_b_file(const std::string& name) {
    test::write_file(source() / name, "tarjeta B, otra foto " + name);
    test::set_mtime(source() / name, std::chrono::seconds(-60));
  }
  fs::path cloud(const std::string& name) { return remote_dir("A") / "CAM" / name; }
  // Whose entry the copy at the file's cloud path is to an upload of it now.
  CopyOrigin origin_of(const std::string& rule_id, const std::string& name) {
    const auto now = folder_for_sending(db, rule_id, source());
    EXPECT_TRUE(now.has_value());
    QueueTask upload = make_task(rule_id, source() / name, "A", "CAM/" + name);
    return copy_origin(db, upload, now ? now->id : 0, "A", "CAM/" + name, upload.local_path);
  }

  const std::vector<std::string> kNames{"IMG_0001.JPG", "IMG_0002.JPG", "IMG_0003.JPG",
                                        "IMG_0004.JPG"};
  bool mounted_ = false;
};

// A card with every name of the first, found while nothing watched: half
// or fewer of its files changed are edits; more, or none as sent, make it
// another folder: one WARN with the counts, the card says so, the copies of
// the changed files are the other folder's to an upload (moved aside), and
// an unchanged file's entry stays the folder's, so its live removal deletes
// its copy.
TEST_F(CardTest, ACardWithEveryNameOfTheFirstIsToldByItsContent) {
  struct Case {
    const char* what;
    std::size_t changed;
    const char* warn;  // none: edits
  };
  const Case cases[] = {
      {"2 of 4 changed", 2, nullptr},
      {"3 of 4 changed", 3,
       "de los 4 archivos que el registro conoce en '{}', 3 no son los que se enviaron y ninguno "
       "falta; se trata como otra carpeta"},
      {"4 of 4 changed", 4,
       "ninguno de los 4 archivos que el registro conoce en '{}' es el que se envió; se trata "
       "como otra carpeta"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card_a_sent("r1");
    for (std::size_t i = 0; i < c.changed; ++i) card_b_file(kNames[i]);
    const std::string text = look_after_unwatched_time();
    const bool another = c.warn != nullptr;
    if (another) {
      EXPECT_EQ(test::count_of(text, fmt::format(fmt::runtime(c.warn), source().string())), 1)
          << text;
    }
    EXPECT_EQ(test::count_of(text, "WARN"), another ? 1 : 0) << text;
    auto check = load_folder_check(db, "r1");
    ASSERT_TRUE(check.has_value() && check->has_value());
    EXPECT_EQ((*check)->replaced, another);
    const CopyOrigin changed = origin_of("r1", kNames[0]);
    EXPECT_EQ(changed.other.has_value(), another);
    EXPECT_EQ(changed.ours.has_value(), !another);
    for (std::size_t i = c.changed; i < kNames.size(); ++i) {
      const CopyOrigin unchanged = origin_of("r1", kNames[i]);
      EXPECT_TRUE(unchanged.ours.has_value()) << kNames[i];
      EXPECT_FALSE(unchanged.other.has_value()) << kNames[i];
    }
    const std::string last = kNames.back();
    fs::remove(source() / last);
    handle(event("r1", OrchestratorEventKind::Removed, {source() / last}));
    join_spawned();
    EXPECT_EQ(fs::exists(cloud(last)), c.changed == kNames.size()) << last;
    for (std::size_t i = 0; i + 1 < kNames.size(); ++i)
      EXPECT_TRUE(fs::exists(cloud(kNames[i]))) << kNames[i];
  }
}

// A folder set apart with unchanged files, on each road that sets one
// apart: their entries go to the folder now at the path at that look, so a
// later live removal deletes their copies; what changed or went while
// nothing watched stays the other folder's.
TEST_F(CardTest, AFolderSetApartLeavesItsUnchangedFilesEntriesWithTheFolderNow) {
  struct Case {
    const char* what;
    std::size_t changed;  // the first ones
    bool one_gone;        // the next one removed as well
  };
  const Case cases[] = {
      {"one changed, one gone: not mirrored", 1, true},
      {"three changed: another by content", 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card_a_sent("r1");
    const std::int64_t card_a = folder_now(db, "r1", source())->id;
    for (std::size_t i = 0; i < c.changed; ++i) card_b_file(kNames[i]);
    if (c.one_gone) fs::remove(source() / kNames[c.changed]);
    (void)look_after_unwatched_time();
    const std::size_t unchanged_from = c.changed + (c.one_gone ? 1 : 0);
    const auto now = folder_now(db, "r1", source());
    ASSERT_TRUE(now.has_value());
    EXPECT_NE(now->id, card_a);
    EXPECT_EQ(one(fmt::format("SELECT COUNT(*) FROM sent_files WHERE folder_id = {}", now->id)),
              std::to_string(kNames.size() - unchanged_from));
    EXPECT_EQ(one(fmt::format("SELECT COUNT(*) FROM sent_files WHERE folder_id = {}", card_a)),
              std::to_string(unchanged_from));
    // A second look finds the folder as its entries say: nothing to say.
    EXPECT_EQ(test::count_of(look_after_unwatched_time(), "WARN"), 0);
    for (std::size_t i = unchanged_from; i < kNames.size(); ++i) {
      fs::remove(source() / kNames[i]);
      handle(event("r1", OrchestratorEventKind::Removed, {source() / kNames[i]}));
    }
    join_spawned();
    for (std::size_t i = 0; i < kNames.size(); ++i)
      EXPECT_EQ(fs::exists(cloud(kNames[i])), i < unchanged_from) << kNames[i];
  }
}

// An interval rule's run starts with no look: a card with every name of the
// first found at its run is judged by its content before its copy (the
// first card's copies are another folder's to it), and derives no removal;
// a watched rule's forced copy is no such look, and a few edits are edits.
TEST_F(CardTest, ATimedCopyJudgesTheCardByItsContentFirst) {
  struct Case {
    const char* what;
    const char* mode;
    std::size_t changed;
    bool another;
  };
  const Case cases[] = {
      {"interval, every file another", "interval", 4, true},
      {"manual, three of four", "manual", 3, true},
      {"interval, two of four", "interval", 2, false},
      {"watched, forced, every file another", "realtime", 4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    card_a_sent("r1", c.mode);
    for (std::size_t i = 0; i < c.changed; ++i) card_b_file(kNames[i]);
    if (c.changed < kNames.size()) fs::remove(source() / kNames.back());
    // A timer's trigger, or a forced copy's.
    const bool timer = c.mode == std::string("interval");
    test::LogCapture log;
    handle(event("r1", timer ? OrchestratorEventKind::Batch : OrchestratorEventKind::Changed,
                 {source()}));
    join_spawned();
    EXPECT_EQ(test::count_of(log.text(), "se trata como otra carpeta"), c.another ? 1 : 0)
        << log.text();
    EXPECT_EQ(origin_of("r1", kNames[0]).other.has_value(), c.another);
    for (const std::string& name : kNames) EXPECT_TRUE(fs::exists(cloud(name))) << name;
    EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions"), "0");
  }
}

// Removals seen before the program ended, their deletions stored, are no
// sign of what happened while nothing watched: the rest of the folder is
// judged alone, and what went meanwhile is mirrored. The same files gone
// with nothing stored are more than half of the folder: nothing goes.
TEST_F(RecordTest, RemovalsSeenBeforeTheEndDoNotCountAgainstTheFolder) {
  struct Case {
    const char* what;
    bool stored;
  };
  const Case cases[] = {
      {"a.txt and Sub seen removed, their deletions stored", true},
      {"a.txt and Sub gone while nothing watched", false},
  };
  const auto cloud = [&](const std::string& name) { return remote_dir("A") / "M" / name; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent_afresh({"a.txt", "Sub/b.txt", "c.txt", "d.txt", "e.txt"});
    for (const char* gone : {"a.txt", "Sub", "c.txt"}) fs::remove_all(source() / gone);
    if (c.stored) {
      ASSERT_TRUE(store_pending_deletion(
                      db, PendingDeletion{0, "r1", (source() / "a.txt").string(), "A:M/a.txt",
                                          DeletionKind::File})
                      .has_value());
      ASSERT_TRUE(store_pending_deletion(db, PendingDeletion{0, "r1", (source() / "Sub").string(),
                                                             "A:M/Sub", DeletionKind::Folder})
                      .has_value());
    }
    const std::string text = look_after_unwatched_time();
    EXPECT_EQ(fs::exists(cloud("c.txt")), !c.stored);
    EXPECT_EQ(test::count_of(text, "esas eliminaciones no se reflejan en la nube"), c.stored ? 0 : 1)
        << text;
    for (const char* kept : {"d.txt", "e.txt"}) EXPECT_TRUE(fs::exists(cloud(kept))) << kept;
  }
}

// An identity stored in the mount's source form (as an earlier version
// stored it) is the folder now at the path when its source, root and inode
// are those stored and its entries look as sent, judged as the look after an
// unwatched time judges them: a file whose removal was seen (its deletion
// stored, a folder's removal included) counts for neither side, and with
// every one seen the mount decides alone. The stored deletions then run, and
// a folder set apart from the source form is set apart from the identity it
// became. The same files gone with nothing stored are more than half.
TEST_F(RecordTest, AnIdentityStoredInTheSourceFormIsJudgedAsTheLookJudges) {
  {
    auto found = folder_identity(source());
    ASSERT_TRUE(found.has_value()) << found.error();
    if (!has_volume_identifier(*found))
      GTEST_SKIP() << "the test's folder has no volume identifier: " << identity_text(*found);
  }
  const std::vector<std::string> files = {"f1.txt",     "f2.txt",     "f3.txt",
                                          "f4.txt",     "f5.txt",     "f6.txt",
                                          "Sub/s1.txt", "Sub/s2.txt", "Sub/s3.txt"};
  struct Case {
    const char* what;
    std::vector<std::string> gone;
    std::vector<std::string> stored;  // their deletions stored ("Sub": the folder's)
    bool same_folder;
  };
  const Case cases[] = {
      {"five of nine removed, their removals seen",
       {"f1.txt", "f2.txt", "Sub"},
       {"f1.txt", "f2.txt", "Sub"},
       true},
      {"every file removed, every removal seen",
       {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt", "f6.txt", "Sub"},
       {"f1.txt", "f2.txt", "f3.txt", "f4.txt", "f5.txt", "f6.txt", "Sub/s1.txt", "Sub/s2.txt",
        "Sub/s3.txt"},
       true},
      {"five of nine removed while nothing watched", {"f1.txt", "f2.txt", "Sub"}, {}, false},
  };
  const auto cloud = [&](const std::string& name) { return remote_dir("A") / "M" / name; };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sent_afresh(files);
    // Read after the folder is made again: its inode is new.
    auto found = folder_identity(source());
    ASSERT_TRUE(found.has_value()) << found.error();
    const std::string source_form = identity_text(*in_source_form(*found));
    const std::string now_form = identity_text(*found);
    const std::string folder_id = one("SELECT id FROM sent_folders WHERE rule_id = 'r1'");
    sql("UPDATE sent_folders SET identity = '" + source_form + "'");
    // What an earlier version set apart of that folder, under the source form.
    sql("INSERT INTO sent_folders (rule_id, identity, source_path, apart_of) VALUES ('r1', "
        "'apart 0 " +
        source_form + "', '" + source().string() + "', '" + source_form + "')");
    sql("INSERT INTO sent_files (rule_id, folder_id, target_pool, remote, local_path, cloud_path, "
        "size_bytes, modified_ns, sent_at) VALUES ('r1', last_insert_rowid(), '', 'A', '" +
        (source() / "viejo.txt").string() + "', 'M/viejo.txt', 5, 1, '2019-01-01T00:00:00+00:00')");
    for (const std::string& gone : c.gone) fs::remove_all(source() / gone);
    for (const std::string& seen : c.stored) {
      const bool folder = seen == "Sub";
      ASSERT_TRUE(store_pending_deletion(
                      db, PendingDeletion{0, "r1", (source() / seen).string(), "A:M/" + seen,
                                          folder ? DeletionKind::Folder : DeletionKind::File})
                      .has_value());
    }

    test::LogCapture log;
    (void)resume_pending_deletions(*orchestrator);
    join_spawned();
    const std::string text = log.text();
    const auto now = folder_now(db, "r1", source());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(now->id != 0 && std::to_string(now->id) == folder_id, c.same_folder);
    EXPECT_EQ(one("SELECT COUNT(*) FROM sent_folders WHERE identity = '" + now_form + "'"),
              c.same_folder ? "1" : "0");
    EXPECT_EQ(one("SELECT apart_of FROM sent_folders WHERE identity LIKE 'apart %'"),
              c.same_folder ? now_form : source_form);
    EXPECT_EQ(test::count_of(text, "se conoce ahora por su identificador de volumen"),
              c.same_folder ? 1 : 0)
        << text;
    for (const std::string& name : files) {
      const bool deleted = std::any_of(c.stored.begin(), c.stored.end(), [&](const std::string& s) {
        return s == name && s != "Sub";
      });
      EXPECT_EQ(fs::exists(cloud(name)), !deleted) << name;
    }
    EXPECT_EQ(one("SELECT COUNT(*) FROM pending_deletions WHERE kind = 'file'"), "0");
    if (!c.same_folder) {
      const std::string look = look_after_unwatched_time();
      EXPECT_EQ(test::count_of(look, "hay otro disco o carpeta"), 1) << look;
      for (const std::string& name : files) EXPECT_TRUE(fs::exists(cloud(name))) << name;
    }
  }
}

// A rule saved with another folder or targets keeps every entry: those that
// no longer fit derive no deletion while they do not (the log line counts
// them), and are the rule's own again once it is changed back; a switch to
// `sync` forgets the files already gone, so that no deletion follows from
// what went before it.
TEST_F(RecordTest, ASavedRuleKeepsItsEntriesAndTheyFitAgainWhenChangedBack) {
  test::write_file(source() / "g.txt", "g");
  test::write_file(source() / "Work/g.txt", "w");
  struct Case {
    const char* what;
    std::string folder;     // the rule's folder after the save
    SyncTarget target;      // its one target after the save
    const char* strategy;   // before: copy
    std::string remaining;  // the local paths still recorded, relative to source()
    int unfit;              // entries the log line counts
  };
  const Case cases[] = {
      {"unchanged", source().string(), target("A", "P"), "copy", "gone.txt g.txt Work/g.txt", 0},
      {"a sub-folder now", (source() / "Work").string(), target("A", "P"), "copy",
       "gone.txt g.txt Work/g.txt", 3},
      {"another cloud folder", source().string(), target("A", "Q"), "copy",
       "gone.txt g.txt Work/g.txt", 3},
      {"another remote", source().string(), target("B", "P"), "copy", "gone.txt g.txt Work/g.txt",
       3},
      {"switched to sync", source().string(), target("A", "P"), "sync", "g.txt Work/g.txt", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM sync_rules");
    const SyncRule before = make_rule("r1", {target("A", "P")}, "sync");
    for (const char* name : {"g.txt", "Work/g.txt", "gone.txt"})
      was_sent("r1", source() / name, "A", std::string("P/") + name);
    SyncRule copying = before;
    copying.strategy = "copy";
    ASSERT_TRUE(insert_sync_rule(db, copying).has_value());
    SyncRule after = copying;
    after.source_path = c.folder;
    after.targets = {c.target};
    after.strategy = c.strategy;
    ASSERT_TRUE(insert_sync_rule(db, after).has_value());
    test::LogCapture log;
    fit_record_to_rule(db, after, copying);
    std::string remaining;
    for (const std::string& row :
         rows("SELECT local_path FROM sent_files ORDER BY local_path DESC")) {
      if (!remaining.empty()) remaining += ' ';
      remaining += fs::path(row).lexically_relative(source()).string();
    }
    EXPECT_EQ(remaining, c.remaining);
    EXPECT_EQ(test::count_of(log.text(),
                             fmt::format("Regla 'r1': {} archivos del registro de lo enviado ya no "
                                         "corresponden a la regla; se conservan en el registro, y "
                                         "sus copias en la nube también",
                                         c.unfit)),
              c.unfit > 0 ? 1 : 0)
        << log.text();
    // While they do not fit, a removal derives nothing from them; the rule
    // changed back, they are its own again.
    if (c.unfit > 0) {
      SyncRule mirroring = after;
      mirroring.strategy = "sync";
      ASSERT_TRUE(insert_sync_rule(db, mirroring).has_value());
      EXPECT_EQ(derived("r1", source() / "g.txt"), Specs{});
      EXPECT_EQ(derived("r1", source() / "Work/g.txt"), Specs{});
      ASSERT_TRUE(insert_sync_rule(db, before).has_value());
      fit_record_to_rule(db, before, mirroring);
      EXPECT_EQ(derived("r1", source() / "g.txt"), Specs{"A:P/g.txt"});
      EXPECT_EQ(derived("r1", source() / "Work/g.txt"), Specs{"A:P/Work/g.txt"});
    }
  }
}

// A task waiting for its turn while its rule was saved: at its turn it runs
// only while it still fits the rule as it is now (its file in the rule's
// folder, its cloud path the one the rule gives that file under one of its
// targets, the task's pool whatever member); a task that does not fit
// leaves the queue unrun, with no history row. A member disabled since is
// the job's: the file is placed again on another. A file gone from the
// rule's folder leaves with no error row; one whose rule's folder is gone
// too fails, saying that the source is no longer there.
TEST_F(RecordTest, AWaitingTaskRunsOnlyWhileItFitsItsRuleAsItIsNow) {
  pool_of_a_and_b();
  const fs::path moved_to = root() / "F2";
  fs::create_directories(moved_to);
  struct Case {
    const char* what;
    std::function<void(SyncRule&)> change;  // the save while the task waits
    const char* remote;                     // the task's
    const char* pool;
    const char* status;        // the task's row afterwards ("<none>": gone)
    const char* arrived_at;    // where the file is sent, or nothing
    bool file_gone = false;
    bool folder_gone = false;
  };
  const Case cases[] = {
      {"unchanged", [](SyncRule&) {}, "C", "", "completed", "remote_C/RA/f.txt"},
      {"another folder", [&](SyncRule& r) { r.source_path = moved_to.string(); }, "C", "",
       "<none>", nullptr},
      {"another cloud folder", [](SyncRule& r) { r.targets[0].remote_path = "RA2"; }, "C", "",
       "<none>", nullptr},
      {"another target", [](SyncRule& r) { r.targets[0].remote_name = "B"; }, "C", "", "<none>",
       nullptr},
      {"switched off", [](SyncRule& r) { r.enabled = false; }, "C", "", "<none>", nullptr},
      {"the pool, its member disabled since",
       [&](SyncRule& r) {
         r.targets = {target("Pool", "RA", "jbod_1")};
         ASSERT_TRUE(set_setting(db, "disabled_remotes", R"(["A"])").has_value());
       },
       "A", "jbod_1", "<none>", "remote_B/RA/f.txt"},
      {"another pool", [](SyncRule& r) { r.targets = {target("Pool", "RA", "jbod_2")}; }, "A",
       "jbod_1", "<none>", nullptr},
      {"its file gone", [](SyncRule&) {}, "C", "", "<none>", nullptr, true},
      {"its rule's folder gone", [](SyncRule&) {}, "C", "", "failed", nullptr, true, true},
  };
  sql("INSERT INTO jbods (id, name) VALUES ('jbod_2', 'Otro')");
  // The tasks wait behind one that holds the only worker.
  const fs::path hold = root() / "hold";
  fake_rclone("[ \"$1\" != copyto ] || case \"$2\" in *held.txt) while [ -e '" + hold.string() +
              "' ]; do sleep 0.05; done ;; esac");
  WorkerOptions options = fast_options(1);
  options.still_fits = task_fits_rule;
  start_workers(options);
  int index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = "r" + std::to_string(index++);
    fs::remove_all(source());
    fs::remove_all(remote_dir("A"));
    fs::remove_all(remote_dir("B"));
    fs::remove_all(remote_dir("C"));
    for (const char* name : {"A", "B", "C"}) fs::create_directories(remote_dir(name));
    ASSERT_TRUE(set_setting(db, "disabled_remotes", "[]").has_value());
    SyncRule rule = make_rule(id, {target("C", "RA")}, "sync");
    if (std::string(c.pool) == "jbod_1") rule.targets = {target("Pool", "RA", "jbod_1")};
    ASSERT_TRUE(insert_sync_rule(db, rule).has_value());
    test::write_file(source() / "held.txt", "held");
    test::write_file(source() / "f.txt", "file");
    test::write_file(hold, "");
    ASSERT_TRUE(insert_sync_rule(db, make_rule("hold", {target("C", "RA")})).has_value());
    QueueTask held = make_task("hold", source() / "held.txt", "C", "RA/held.txt");
    held.target_pool = "";
    ASSERT_TRUE(queue->enqueue(held).has_value());
    ASSERT_TRUE(wait_status(held.id, "in_progress"));
    QueueTask waiting = make_task(id, source() / "f.txt", c.remote, "RA/f.txt");
    waiting.target_pool = c.pool;
    waiting.rule_folder = source();
    ASSERT_TRUE(queue->enqueue(waiting).has_value());
    SyncRule saved = rule;
    c.change(saved);
    ASSERT_TRUE(insert_sync_rule(db, saved).has_value());
    if (c.file_gone) fs::remove(source() / "f.txt");
    if (c.folder_gone) fs::remove_all(source());
    fs::remove(hold);
    ASSERT_TRUE(wait_idle());
    // A task placed again is queued anew a moment after the first one ended.
    if (c.arrived_at != nullptr) {
      EXPECT_TRUE(test::wait_for([&] { return fs::exists(root() / c.arrived_at); }));
      ASSERT_TRUE(wait_idle());
    }
    EXPECT_EQ(status_of(waiting.id), c.status);
    EXPECT_EQ(one("SELECT COUNT(*) FROM transfer_history WHERE task_id = '" + waiting.id + "'"),
              std::string(c.status) == "<none>" ? "0" : "1");
    for (const char* name : {"A", "B", "C"})
      for (const char* folder : {"RA", "RA2"}) {
        const fs::path at = remote_dir(name) / folder / "f.txt";
        EXPECT_EQ(fs::exists(at),
                  c.arrived_at != nullptr && at == root() / c.arrived_at)
            << at;
      }
    if (c.folder_gone) {
      EXPECT_EQ(one("SELECT last_error FROM task_queue WHERE id = '" + waiting.id + "'"),
                "El archivo o carpeta de origen ya no existe en este equipo: " +
                    (source() / "f.txt").string());
    }
    fs::create_directories(source());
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
