// The stored deletions: what goes in comes back in order, a row is removed
// once, and the rows go with their rule but not with a rule's new version.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/accessors.h"
#include "storage/db_fixture.h"

namespace vk {
namespace {

class DeletionAccessorsTest : public test::PreparedDbTest {
 protected:
  void rule(const std::string& id) {
    sql("INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('" + id +
        "', 'n', '/src', '[]')");
  }
  std::vector<std::string> stored() {
    auto rows = load_pending_deletions(db);
    EXPECT_TRUE(rows.has_value()) << rows.error();
    std::vector<std::string> texts;
    if (rows)
      for (const auto& row : *rows)
        texts.push_back(row.rule_id + "|" + row.local_path + "|" + row.remote_spec);
    return texts;
  }
};

TEST_F(DeletionAccessorsTest, RowsComeBackOldestFirstAndAreRemovedOnce) {
  rule("r1");
  rule("r2");
  auto first = store_pending_deletion(db, {0, "r1", "/src/a.txt", "dest:Copia/a.txt"});
  auto second = store_pending_deletion(db, {0, "r2", "/src/b'; DROP TABLE x.txt", "dest:b"});
  // Not UTF-8: the bytes of the removed file, not those of its look-alike.
  auto third = store_pending_deletion(db, {0, "r2", "/src/bad\xff", "dest:bad\xff"});
  ASSERT_TRUE(first && second && third);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(count_pending_deletions(db), 3u);
  EXPECT_EQ(stored(), (std::vector<std::string>{"r1|/src/a.txt|dest:Copia/a.txt",
                                                "r2|/src/b'; DROP TABLE x.txt|dest:b",
                                                "r2|/src/bad\xff|dest:bad\xff"}));
  ASSERT_EQ(remove_pending_deletion(db, *third).value_or(-1), 1);

  EXPECT_EQ(remove_pending_deletion(db, *first).value_or(-1), 1);
  EXPECT_EQ(remove_pending_deletion(db, *first).value_or(-1), 0);
  EXPECT_EQ(stored(), std::vector<std::string>{"r2|/src/b'; DROP TABLE x.txt|dest:b"});
}

TEST_F(DeletionAccessorsTest, RowsGoWithTheirRuleButOutliveItsUpdate) {
  rule("r1");
  rule("r2");
  ASSERT_TRUE(store_pending_deletion(db, {0, "r1", "/src/a", "dest:a"}));
  ASSERT_TRUE(store_pending_deletion(db, {0, "r2", "/src/b", "dest:b"}));
  SyncRule updated;
  updated.id = "r1";
  updated.name = "otra";
  updated.source_path = "/src";
  ASSERT_TRUE(insert_sync_rule(db, updated).has_value());
  EXPECT_EQ(count_pending_deletions(db), 2u);

  ASSERT_EQ(delete_rule_row(db, "r1").value_or(0), 1);
  EXPECT_EQ(stored(), std::vector<std::string>{"r2|/src/b|dest:b"});
  // A deletion for a rule that is not stored is refused.
  EXPECT_FALSE(store_pending_deletion(db, {0, "nope", "/src/c", "dest:c"}).has_value());
}

TEST_F(DeletionAccessorsTest, UnreadableTableIsAnError) {
  sql("DROP TABLE pending_deletions");
  EXPECT_FALSE(load_pending_deletions(db).has_value());
  EXPECT_FALSE(store_pending_deletion(db, {0, "r1", "/a", "d:a"}).has_value());
  EXPECT_EQ(count_pending_deletions(db), 0u);
}

}  // namespace
}  // namespace vk
