#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/accessors.h"
#include "storage/db_fixture.h"
#include "storage/sent_notes.h"

namespace vk {
namespace {

class SentRecordTest : public test::PreparedDbTest {
 protected:
  void SetUp() override {
    PreparedDbTest::SetUp();
    sql("INSERT INTO sync_rules (id, name, source_path, targets) VALUES "
        "('r1', 'uno', '/h/Docs', '[]'), ('r2', 'dos', '/h/Docs', '[]')");
    auto folder = sent_folder_id(db, "r1", "card-a");
    ASSERT_TRUE(folder.has_value()) << folder.error();
    card_a = *folder;
  }

  SentFile entry(std::string local, std::string remote = "gd", std::string cloud = "",
                 std::string sent_at = "2026-01-01T00:00:00+00:00") {
    if (cloud.empty()) cloud = "D" + local.substr(std::string("/h/Docs").size());
    return SentFile{"r1",
                    card_a,
                    "",
                    std::move(remote),
                    std::move(local),
                    std::move(cloud),
                    5,
                    77,
                    std::move(sent_at)};
  }

  std::vector<std::string> locals(const Result<std::vector<SentFile>>& entries) {
    std::vector<std::string> out;
    if (!entries) return {"error: " + entries.error()};
    for (const SentFile& e : *entries) out.push_back(e.local_path + "@" + e.remote);
    return out;
  }

  std::string one(const std::string& query) {
    const auto rows = test::query_rows(db, query);
    return rows.empty() ? std::string("no row") : rows.front();
  }

  std::int64_t card_a = 0;
};

TEST_F(SentRecordTest, AnEntryIsReplacedByItsKeyAndReadBackWhole) {
  ASSERT_TRUE(record_sent_files(db, {entry("/h/Docs/a.txt")}).has_value());
  SentFile newer = entry("/h/Docs/a.txt", "gd", "D/a.txt", "2026-02-01T00:00:00.5+00:00");
  newer.size = 9;
  newer.modified_ns = std::nullopt;
  // A name that is not UTF-8 keeps its bytes.
  ASSERT_TRUE(record_sent_files(db, {newer, entry("/h/Docs/b\xff.txt")}).has_value());
  auto at = sent_files_at(db, "r1", card_a, "/h/Docs/a.txt");
  ASSERT_TRUE(at.has_value()) << at.error();
  ASSERT_EQ(at->size(), 1u);
  EXPECT_EQ((*at)[0].size, 9u);
  EXPECT_EQ((*at)[0].modified_ns, std::nullopt);
  EXPECT_EQ((*at)[0].sent_at, "2026-02-01T00:00:00.5+00:00");
  EXPECT_EQ(locals(sent_files_at(db, "r1", card_a, "/h/Docs/b\xff.txt")),
            std::vector<std::string>{"/h/Docs/b\xff.txt@gd"});
}

TEST_F(SentRecordTest, EntriesBelowAFolderAreItsOwnWhateverTheirNamesHold) {
  ASSERT_TRUE(record_sent_files(db, {entry("/h/Docs/a_b/x.txt"), entry("/h/Docs/a%b/y.txt"),
                                     entry("/h/Docs/axb/z.txt"), entry("/h/Docs2/w.txt", "gd", "w"),
                                     entry("/h/Docs/a_b")})
                  .has_value());
  EXPECT_EQ(locals(sent_files_below(db, "r1", card_a, "/h/Docs/a_b/")),
            std::vector<std::string>{"/h/Docs/a_b/x.txt@gd"});
  EXPECT_EQ(locals(sent_files_below(db, "r1", card_a, "/h/Docs/a%b")),
            std::vector<std::string>{"/h/Docs/a%b/y.txt@gd"});
  EXPECT_EQ(locals(sent_files_below(db, "r1", card_a, "/h/Docs")).size(), 4u);
  // Another folder of the rule, and another rule, have none of these.
  auto card_b = sent_folder_id(db, "r1", "card-b");
  ASSERT_TRUE(card_b.has_value());
  EXPECT_TRUE(locals(sent_files_below(db, "r1", *card_b, "/h/Docs")).empty());
  EXPECT_TRUE(locals(sent_files_below(db, "r2", card_a, "/h/Docs")).empty());
}

TEST_F(SentRecordTest, TheCopyAtACloudPathIsToldByItsNewestEntry) {
  auto card_b = sent_folder_id(db, "r1", "card-b");
  ASSERT_TRUE(card_b.has_value());
  SentFile from_b = entry("/h/Docs/IMG.JPG", "gd", "D/IMG.JPG", "2026-03-01T00:00:00+00:00");
  from_b.folder_id = *card_b;
  ASSERT_TRUE(record_sent_files(db, {entry("/h/Docs/IMG.JPG", "gd", "D/IMG.JPG"), from_b,
                                     entry("/h/Docs/IMG.JPG", "other", "D/IMG.JPG")})
                  .has_value());
  auto there = sent_files_to(db, "r1", "gd", "D/IMG.JPG");
  ASSERT_TRUE(there.has_value());
  ASSERT_EQ(there->size(), 2u);
  EXPECT_EQ((*there)[0].folder_id, *card_b);
  // The first card's copy moved aside keeps its entry under the new name.
  ASSERT_EQ(move_sent_file(db, entry("/h/Docs/IMG.JPG"), "D/IMG_conflict.JPG").value_or(0), 1);
  EXPECT_EQ(sent_files_to(db, "r1", "gd", "D/IMG.JPG")->size(), 1u);
  EXPECT_EQ(sent_files_to(db, "r1", "gd", "D/IMG_conflict.JPG")->size(), 1u);
  auto folders = sent_folders_with_files(db, "r1");
  ASSERT_TRUE(folders.has_value());
  ASSERT_EQ(folders->size(), 2u);
  EXPECT_EQ((*folders)[1].identity, "card-b");
  EXPECT_EQ(known_sent_folder(db, "r1", "card-c").value_or(1), std::nullopt);
}

// A folder set apart keeps its entries under an identity of its own, so the
// folder found with its identity starts afresh; taken back, it has that
// identity again and the one that held it is set apart in its place.
TEST_F(SentRecordTest, AFolderSetApartKeepsItsEntriesUntilItIsTakenBack) {
  ASSERT_TRUE(record_sent_files(db, {entry("/h/Docs/a.txt")}).has_value());
  ASSERT_TRUE(set_folder_apart(db, card_a).has_value());
  EXPECT_EQ(known_sent_folder(db, "r1", "card-a").value_or(1), std::nullopt);
  auto apart = folders_set_apart_from(db, "r1", "card-a");
  ASSERT_TRUE(apart.has_value() && apart->size() == 1);
  EXPECT_EQ((*apart)[0].id, card_a);
  EXPECT_EQ((*apart)[0].apart_of, std::optional<std::string>("card-a"));
  EXPECT_NE((*apart)[0].identity, "card-a");
  // The second folder of that identity, sending.
  auto second = sent_folder_id(db, "r1", "card-a", "/h/Docs");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, card_a);
  SentFile of_second = entry("/h/Docs/a.txt");
  of_second.folder_id = *second;
  ASSERT_TRUE(record_sent_files(db, {of_second}).has_value());
  EXPECT_EQ(locals(sent_files_at(db, "r1", card_a, "/h/Docs/a.txt")).size(), 1u);
  // The first back.
  ASSERT_TRUE(take_folder_back(db, (*apart)[0]).has_value());
  EXPECT_EQ(known_sent_folder(db, "r1", "card-a").value_or(std::nullopt), card_a);
  apart = folders_set_apart_from(db, "r1", "card-a");
  ASSERT_TRUE(apart.has_value() && apart->size() == 1);
  EXPECT_EQ((*apart)[0].id, *second);
  EXPECT_EQ((*apart)[0].source_path, "/h/Docs");
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files"), "2");
  // Renamed to another identity of the same folder, unless another folder
  // of the rule has it.
  EXPECT_EQ(rename_sent_folder(db, card_a, "card-a2").value_or(false), true);
  EXPECT_EQ(known_sent_folder(db, "r1", "card-a2").value_or(std::nullopt), card_a);
  auto third = sent_folder_id(db, "r1", "card-c");
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(rename_sent_folder(db, *third, "card-a2").value_or(true), false);
}

// A folder set apart with entries of files still there as sent: in that
// step those go to the folder with its identity now (made for them, or the
// one taken back), each replacing that folder's entry of its path and
// target (a pool's on any member); the others stay apart.
TEST_F(SentRecordTest, EntriesOfFilesStillThereGoToTheFolderNowWhenOneIsSetApart) {
  SentFile kept = entry("/h/Docs/kept.txt");
  SentFile changed = entry("/h/Docs/changed.txt");
  SentFile pooled = entry("/h/Docs/pooled.txt", "m1");
  pooled.target_pool = "jbod_1";
  ASSERT_TRUE(record_sent_files(db, {kept, changed, pooled}).has_value());
  ASSERT_TRUE(set_folder_apart(db, card_a, {kept, pooled}, "/h/Docs").has_value());
  auto now = known_sent_folder(db, "r1", "card-a");
  ASSERT_TRUE(now.has_value() && now->has_value());
  EXPECT_NE(**now, card_a);
  EXPECT_EQ(locals(sent_files_below(db, "r1", **now, "/h/Docs")),
            (std::vector<std::string>{"/h/Docs/kept.txt@gd", "/h/Docs/pooled.txt@m1"}));
  EXPECT_EQ(locals(sent_files_below(db, "r1", card_a, "/h/Docs")),
            (std::vector<std::string>{"/h/Docs/changed.txt@gd"}));
  EXPECT_EQ(one(fmt::format("SELECT source_path FROM sent_folders WHERE id = {}", **now)),
            "/h/Docs");
  // Set apart in its turn as the first comes back: its entry of the pooled
  // file on another member replaces the first's, the other paths stay.
  SentFile again = pooled;
  again.folder_id = **now;
  again.remote = "m2";
  SentFile on_m1 = pooled;
  on_m1.folder_id = **now;
  ASSERT_TRUE(record_sent_files(db, {again}).has_value());
  ASSERT_EQ(forget_sent_file(db, on_m1).value_or(0), 1);
  SentFile first_pooled = pooled;
  first_pooled.folder_id = card_a;
  ASSERT_TRUE(record_sent_files(db, {first_pooled}).has_value());
  auto apart = folders_set_apart_from(db, "r1", "card-a");
  ASSERT_TRUE(apart.has_value() && apart->size() == 1);
  ASSERT_TRUE(take_folder_back(db, (*apart)[0], {again}).has_value());
  EXPECT_EQ(known_sent_folder(db, "r1", "card-a").value_or(std::nullopt), card_a);
  EXPECT_EQ(locals(sent_files_below(db, "r1", card_a, "/h/Docs")),
            (std::vector<std::string>{"/h/Docs/changed.txt@gd", "/h/Docs/pooled.txt@m2"}));
  EXPECT_EQ(locals(sent_files_below(db, "r1", **now, "/h/Docs")),
            (std::vector<std::string>{"/h/Docs/kept.txt@gd"}));
  // Entries of another folder are not moved by it.
  ASSERT_TRUE(set_folder_apart(db, card_a, {kept}, "/h/Docs").has_value());
  EXPECT_EQ(locals(sent_files_below(db, "r1", **now, "/h/Docs")),
            (std::vector<std::string>{"/h/Docs/kept.txt@gd"}));
}

// An entry taken over: written, and the entry it replaces (another path's)
// gone with it in one step; its own key is not removed.
TEST_F(SentRecordTest, AnEntryTakenOverReplacesTheOneItCameFrom) {
  SentFile old_path = entry("/h/Old/a.txt", "gd", "D/a.txt");
  ASSERT_TRUE(record_sent_files(db, {old_path}).has_value());
  SentFile taken = old_path;
  taken.local_path = "/h/Docs/a.txt";
  ASSERT_TRUE(take_over_sent_file(db, taken, old_path).has_value());
  EXPECT_EQ(locals(sent_files_to(db, "r1", "gd", "D/a.txt")),
            std::vector<std::string>{"/h/Docs/a.txt@gd"});
  ASSERT_TRUE(take_over_sent_file(db, taken, taken).has_value());
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files"), "1");
}

// A folder recorded before the record noted the rule's folder it was sent
// from was sent from the folder the rule has now.
TEST_F(SentRecordTest, AnOlderFolderRowIsNotedAsSentFromItsRulesFolder) {
  sql("INSERT INTO sent_folders (rule_id, identity) VALUES ('r2', 'old-card')");
  sql("UPDATE sent_folders SET source_path = NULL");
  db.close();
  auto opened = open_database(db_path());
  ASSERT_TRUE(opened.has_value());
  db = std::move(*opened);
  EXPECT_EQ(one("SELECT group_concat(source_path, ' ') FROM sent_folders"), "/h/Docs /h/Docs");
}

// The record goes with its rule, and a rule deleted while its upload ran
// leaves no entry behind.
TEST_F(SentRecordTest, TheRecordGoesWithItsRule) {
  ASSERT_TRUE(record_sent_files(db, {entry("/h/Docs/a.txt")}).has_value());
  ASSERT_TRUE(store_folder_check(db, "r1", FolderCheck{"card-a", "A", "", false}).has_value());
  ASSERT_EQ(delete_rule_row(db, "r1").value_or(0), 1);
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_folders"), "0");
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_folder_checks"), "0");
  ASSERT_TRUE(record_sent_files(db, {entry("/h/Docs/late.txt")}).has_value());
  EXPECT_EQ(one("SELECT COUNT(*) FROM sent_files"), "0");
}

// What the history shows of single files before the record: a completed
// task with its own completed row, never a folder copy's rows.
TEST_F(SentRecordTest, EarlierUploadsAreTheSingleFilesTheHistoryCompleted) {
  sql("INSERT INTO task_queue (id, rule_id, local_path, target_remote, target_path, status) "
      "VALUES ('t1', 'r1', '/h/Docs/a.txt', 'gd', 'D/a.txt', 'completed'),"
      "('t2', 'r1', '/h/Docs/b.txt', 'gd', 'D/b.txt', 'failed'),"
      "('t3', 'r1', '/h/Docs', 'gd', 'D', 'completed'),"
      "('t4', 'r1', '/h/Docs/c.txt', 'gd', 'D/c.txt', 'completed')");
  sql("INSERT INTO transfer_history (task_id, filename, local_path, target_name, status, "
      "size_bytes, timestamp) VALUES "
      "('t1', 'a.txt', '/h/Docs/a.txt', 'gd', 'completed', 3, '2026-01-01 10:00:00'),"
      "('t2', 'b.txt', '/h/Docs/b.txt', 'gd', 'failed', 3, '2026-01-01 10:00:00'),"
      "('t3', 'Docs', '/h/Docs', 'gd', 'completed', 0, '2026-01-01 11:00:00'),"
      "('t3', 'x.txt', '/h/Docs/x.txt', 'm2', 'completed', 4, '2026-01-01 11:00:00'),"
      "('t4', 'c.txt', '/h/Docs/c.txt', 'gd', 'failed', 3, '2026-01-01 12:00:00')");
  auto uploads = earlier_completed_uploads(db);
  ASSERT_TRUE(uploads.has_value()) << uploads.error();
  ASSERT_EQ(uploads->size(), 1u);
  EXPECT_EQ((*uploads)[0].local_path, "/h/Docs/a.txt");
  EXPECT_EQ((*uploads)[0].cloud_path, "D/a.txt");
  EXPECT_EQ((*uploads)[0].size, 3u);
  EXPECT_EQ((*uploads)[0].completed_at, "2026-01-01 10:00:00");
}

TEST_F(SentRecordTest, DeletionsWaitingForAnUploadAreHeldApart) {
  PendingDeletion waiting{0, "r1", "/h/Docs/a.txt", "gd:D/a.txt", DeletionKind::File, "task-1"};
  PendingDeletion plain{0, "r1", "/h/Docs/b.txt", "gd:D/b.txt", DeletionKind::File};
  auto first = store_pending_deletion(db, waiting);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_TRUE(store_pending_deletion(db, plain).has_value());
  EXPECT_EQ(load_remote_deletions(db, "gd")->size(), 1u);
  auto held = load_deletions_waiting_for(db, "task-1");
  ASSERT_TRUE(held.has_value());
  ASSERT_EQ(held->size(), 1u);
  EXPECT_EQ((*held)[0].waits_for, "task-1");
  ASSERT_EQ(end_deletion_wait(db, *first).value_or(0), 1);
  EXPECT_EQ(load_remote_deletions(db, "gd")->size(), 2u);
  EXPECT_TRUE(load_waiting_deletions(db)->empty());
}

// The notes of what runs handed to rclone and of what folder copies found
// at a size-only remote: one per file, target, kind and version, the first
// time kept; gone with the file's completed upload on that target, with
// their own removal and with their rule.
class SentNotesTest : public SentRecordTest {
 protected:
  SentNote note(std::string local, std::string remote = "gd", std::uint64_t size = 5,
                NoteKind kind = NoteKind::Sending) {
    SentNote made;
    made.rule_id = "r1";
    made.folder_id = card_a;
    made.remote = std::move(remote);
    made.cloud_path = "D" + local.substr(std::string("/h/Docs").size());
    made.local_path = std::move(local);
    made.listing_root = "D";
    made.size = size;
    made.modified_ns = 77;
    made.noted_at = "2026-01-01T00:00:00+00:00";
    made.kind = kind;
    made.task_id = "t1";
    return made;
  }

  void store(const std::vector<SentNote>& notes) {
    auto stored = store_sent_notes(db, notes);
    ASSERT_TRUE(stored.has_value()) << stored.error();
  }

  // Each note as local@remote size kind.
  std::vector<std::string> shown(const Result<std::vector<SentNote>>& notes) {
    if (!notes) return {"error: " + notes.error()};
    std::vector<std::string> out;
    for (const SentNote& n : *notes)
      out.push_back(n.local_path + "@" + n.remote + " " + std::to_string(n.size) +
                    (n.kind == NoteKind::Found ? " found" : " sending"));
    return out;
  }
  std::vector<std::string> all() {
    return test::query_rows(db,
                            "SELECT local_path || '@' || remote || ' ' || size_bytes || ' ' || kind "
                            "FROM sent_notes ORDER BY id");
  }
};

using Shown = std::vector<std::string>;

// A run that hands the same version again keeps the first time (the earliest
// run that may have sent it) and takes the newest run's task and place; a
// new version or the other kind is a note of its own.
TEST_F(SentNotesTest, AVersionNotedAgainKeepsItsFirstTime) {
  store({note("/h/Docs/a.txt")});
  SentNote again = note("/h/Docs/a.txt");
  again.noted_at = "2026-03-01T00:00:00+00:00";
  again.task_id = "t2";
  again.cloud_path = "E/a.txt";
  again.listing_root = "E";
  store({again, note("/h/Docs/a.txt", "gd", 9), note("/h/Docs/a.txt", "gd", 5, NoteKind::Found)});
  EXPECT_EQ(test::query_rows(db, "SELECT noted_at, task_id, cloud_path, listing_root FROM "
                                 "sent_notes WHERE size_bytes = 5 AND kind = 'sending'"),
            Shown{"2026-01-01T00:00:00+00:00|t2|E/a.txt|E"});
  EXPECT_EQ(shown(sent_notes_at(db, "r1", card_a, "/h/Docs/a.txt")),
            (Shown{"/h/Docs/a.txt@gd 5 sending", "/h/Docs/a.txt@gd 9 sending",
                   "/h/Docs/a.txt@gd 5 found"}));
  // A rule that is gone takes no note.
  SentNote orphan = note("/h/Docs/b.txt");
  orphan.rule_id = "gone";
  store({orphan});
  EXPECT_EQ(all().size(), 3u);
}

// What leaves: every note of a file on one target once its upload there
// completed; exactly the notes named; the notes below a folder are read by
// range whatever the names hold; a rule's notes go with it.
TEST_F(SentNotesTest, NotesLeaveWithTheirFilesUploadTheirRemovalAndTheirRule) {
  store({note("/h/Docs/a.txt"), note("/h/Docs/a.txt", "gd", 9),
         note("/h/Docs/a.txt", "gd", 5, NoteKind::Found), note("/h/Docs/a.txt", "od"),
         note("/h/Docs/a%b/x.txt"), note("/h/Docs2/y.txt"), note("/h/Docs/b.txt")});
  const SentFile completed{"r1", card_a, "", "gd", "/h/Docs/a.txt", "D/a.txt", 9, 1, "now"};
  EXPECT_EQ(forget_notes_of(db, {completed}).value_or(-1), 3);
  EXPECT_EQ(forget_sent_notes(db, {note("/h/Docs/b.txt", "gd", 6), note("/h/Docs/b.txt")})
                .value_or(-1),
            1);
  EXPECT_EQ(shown(sent_notes_below(db, "r1", card_a, "/h/Docs/")),
            (Shown{"/h/Docs/a%b/x.txt@gd 5 sending", "/h/Docs/a.txt@od 5 sending"}));
  EXPECT_EQ(shown(sent_notes_below(db, "r1", card_a, "/h/Docs/a%b")),
            Shown{"/h/Docs/a%b/x.txt@gd 5 sending"});
  EXPECT_EQ(shown(sending_notes_of_folder(db, "r1", card_a)).size(), 3u);
  EXPECT_EQ(shown(sent_notes_of_target(db, "r1", card_a, "", "od", NoteKind::Sending)),
            Shown{"/h/Docs/a.txt@od 5 sending"});
  ASSERT_TRUE(delete_rule_row(db, "r1").has_value());
  EXPECT_TRUE(all().empty());
}

// A run's end goes on the notes that run still holds: a note a later run of
// the same version took over waits for that run's end, and a new run of a
// version whose note has ended has no end until its own. At a start, every
// `Sending` note with no end gets the start's time; those that have one
// keep it, and a `Found` note takes none.
TEST_F(SentNotesTest, ARunsEndGoesOnTheNotesItStillHolds) {
  store({note("/h/Docs/a.txt"), note("/h/Docs/b.txt"), note("/h/Docs/c.txt"),
         note("/h/Docs/d.txt", "gd", 5, NoteKind::Found)});
  SentNote taken = note("/h/Docs/b.txt");
  taken.task_id = "t2";
  store({taken});
  EXPECT_EQ(end_sent_notes(db, {note("/h/Docs/a.txt"), note("/h/Docs/b.txt")},
                           "2026-01-01T00:00:09+00:00")
                .value_or(-1),
            1);
  auto read = sent_notes_at(db, "r1", card_a, "/h/Docs/a.txt");
  ASSERT_TRUE(read.has_value()) << read.error();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().ended_at, "2026-01-01T00:00:09+00:00");
  // The same version handed again: in flight once more.
  SentNote again = note("/h/Docs/a.txt");
  again.task_id = "t3";
  store({again});
  ASSERT_TRUE(end_sent_notes(db, {note("/h/Docs/c.txt")}, "2026-01-01T00:00:10+00:00"));
  EXPECT_EQ(end_notes_left_running(db, "2026-01-02T00:00:00+00:00").value_or(-1), 2);
  EXPECT_EQ(test::query_rows(db, "SELECT local_path || ' ' || kind || ' ' || "
                                 "IFNULL(ended_at, '-') FROM sent_notes ORDER BY local_path"),
            (Shown{"/h/Docs/a.txt sending 2026-01-02T00:00:00+00:00",
                   "/h/Docs/b.txt sending 2026-01-02T00:00:00+00:00",
                   "/h/Docs/c.txt sending 2026-01-01T00:00:10+00:00", "/h/Docs/d.txt found -"}));
}

}  // namespace
}  // namespace vk
