#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/accessors.h"
#include "storage/db_fixture.h"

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

}  // namespace
}  // namespace vk
