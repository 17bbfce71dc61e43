/*
 * Tests the accessors for pools and their members against a prepared SQLite database. Rows go in
 * as raw SQL where a test needs exact ids, dates or ill-suited values, and through the accessors
 * where the writes themselves are tested. Results are read back through the accessors or with
 * plain queries.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/accessors.h"
#include "storage/db_fixture.h"

namespace vk {
namespace {

using PoolAccessorsTest = test::PreparedDbTest;

// The new id is the highest number in use plus one: jbod_1, jbod_7 and main give jbod_8, so gaps
// are not filled and other names do not count.
TEST_F(PoolAccessorsTest, NextIdFollowsTheHighestNumberedPool) {
  struct Case {
    std::vector<std::string> ids;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{}, "jbod_1"},
      {{"jbod_1", "jbod_7", "main"}, "jbod_8"},
      {{"jbod_abc"}, "jbod_1"},
      {{"jbod_12x", "jbod_3"}, "jbod_13"},  // SQLite reads the leading digits
      {{"jbod_4294967295"}, "jbod_4294967296"},
      {{"jbod_4294967296"}, "jbod_1"},  // beyond 32 bits: the fallback
  };
  for (const auto& c : cases) {
    sql("DELETE FROM jbods");
    for (const auto& id : c.ids) sql("INSERT INTO jbods (id, name) VALUES ('" + id + "', 'p')");
    EXPECT_EQ(next_jbod_id(db), c.expected) << testing::PrintToString(c.ids);
  }
  // With the table gone the query cannot run, and the caller still gets the first id and not an
  // error.
  sql("DROP TABLE jbod_members; DROP TABLE jbods");
  EXPECT_EQ(next_jbod_id(db), "jbod_1");
}

TEST_F(PoolAccessorsTest, ListsComeInTheirStatedOrder) {
  // Pools and members are inserted out of order, so insertion order cannot pass for the sorted
  // one.
  sql("INSERT INTO jbods (id, name, created_at) VALUES "
      "('jbod_2', 'Segundo', '2025-02-01 00:00:00'), ('jbod_1', 'Primero', '2025-01-01 00:00:00')");
  sql("INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES "
      "('jbod_1', 'c', 2), ('jbod_1', 'a', 0), ('jbod_1', 'b', 1), ('jbod_2', 'd', 0)");

  EXPECT_EQ(count_jbods(db), 2u);
  auto pools = list_jbods(db);
  ASSERT_TRUE(pools.has_value()) << pools.error();
  ASSERT_EQ(pools->size(), 2u);
  EXPECT_EQ((*pools)[0].id, "jbod_1");
  EXPECT_EQ((*pools)[0].name, "Primero");
  EXPECT_EQ((*pools)[1].id, "jbod_2");

  auto members = get_jbod_members(db, "jbod_1");
  ASSERT_TRUE(members.has_value()) << members.error();
  std::vector<std::string> seen;
  for (const auto& m : *members) seen.push_back(m.remote_name + ":" + std::to_string(m.fill_order));
  EXPECT_EQ(seen, (std::vector<std::string>{"a:0", "b:1", "c:2"}));
  // The id is matched as plain data; pasted into the SQL, its OR would select every member.
  EXPECT_TRUE(get_jbod_members(db, "jbod_1' OR '1'='1")->empty());

  EXPECT_EQ(find_jbod_of_remote(db, "d").value(), std::optional<std::string>("jbod_2"));
  // A remote in no pool is a successful result holding nullopt, distinct from a failed query.
  auto none = find_jbod_of_remote(db, "nowhere");
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_EQ(*none, std::nullopt);
}

TEST_F(PoolAccessorsTest, IllTypedMemberFailsTheWholeList) {
  sql("INSERT INTO jbods (id, name) VALUES ('jbod_1', 'p')");
  // The table accepts -1 but reading it back does not, and the valid row a is not returned on its
  // own.
  sql("INSERT INTO jbod_members (jbod_id, remote_name, fill_order) VALUES "
      "('jbod_1', 'a', 0), ('jbod_1', 'b', -1)");
  auto members = get_jbod_members(db, "jbod_1");
  ASSERT_FALSE(members.has_value());
  EXPECT_NE(members.error().find("out of range"), std::string::npos) << members.error();
}

TEST_F(PoolAccessorsTest, MembershipWritesAddMoveAndRemoveOnePair) {
  ASSERT_TRUE(insert_jbod(db, "jbod_1", "Uno"));
  ASSERT_TRUE(insert_jbod(db, "jbod_2", "Dos"));
  EXPECT_FALSE(insert_jbod(db, "jbod_1", "Otra vez"));
  ASSERT_TRUE(set_jbod_name(db, "jbod_2", "D'os"));
  ASSERT_TRUE(set_pool_member(db, "jbod_1", "a", 0));
  ASSERT_TRUE(set_pool_member(db, "jbod_1", "b", 1));
  // The same remote may sit in two pools, because a member is identified by pool and remote
  // together.
  ASSERT_TRUE(set_pool_member(db, "jbod_2", "a", 7));
  // 4294967296 is 2^32, which would come back as 0 if the order were cut to 32 bits.
  ASSERT_TRUE(set_pool_member(db, "jbod_1", "a", 4294967296));  // moves, no second row
  EXPECT_EQ(test::query_rows(db, "SELECT jbod_id, remote_name, fill_order FROM jbod_members "
                                 "ORDER BY jbod_id, remote_name"),
            (std::vector<std::string>{"jbod_1|a|4294967296", "jbod_1|b|1", "jbod_2|a|7"}));

  ASSERT_TRUE(remove_pool_member(db, "jbod_1", "a"));
  EXPECT_EQ(test::query_rows(db, "SELECT jbod_id, remote_name FROM jbod_members "
                                 "ORDER BY jbod_id, remote_name"),
            (std::vector<std::string>{"jbod_1|b", "jbod_2|a"}));
  ASSERT_TRUE(delete_jbod_row(db, "jbod_1"));
  EXPECT_EQ(test::query_rows(db, "SELECT id, name FROM jbods"),
            std::vector<std::string>{"jbod_2|D'os"});
}

}  // namespace
}  // namespace vk
