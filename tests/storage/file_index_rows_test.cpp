// Emptying the file index: every row goes, inside a caller's transaction as
// well, and the connection keeps checking its foreign keys afterwards.
#include <gtest/gtest.h>

#include <string>

#include "storage/db_fixture.h"
#include "storage/file_index.h"

namespace vk {
namespace {

// Calls clear_file_index on a prepared database in three settings: without a transaction, in one
// that commits, and in one dropped uncommitted. Each round refills the table, clears it, counts
// rows inside and after the transaction's scope, then tries one insert that must fail and one that
// must work. SetUp stores rule 'r1' first because the filled rows refer to it.
class FileIndexRowsTest : public test::PreparedDbTest {
 protected:
  void SetUp() override {
    PreparedDbTest::SetUp();
    sql("INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r1', 'n', '/src', '[]')");
  }
  void fill(int rows) {
    sql("DELETE FROM file_index");
    for (int i = 0; i < rows; ++i) {
      sql("INSERT INTO file_index (filename, full_path, rule_id) VALUES ('f', '/src/" +
          std::to_string(i) + "', 'r1')");
    }
  }
  // Gives -1 for a failed query, no row or NULL, so a failure can't pass for a count of 0.
  long long scalar(const std::string& query) {
    auto statement = Statement::prepare(db, query);
    EXPECT_TRUE(statement.has_value());
    if (!statement) return -1;
    auto step = statement->step();
    if (!step || *step != Step::Row) return -1;
    return statement->column_int64(0).value_or(-1);
  }
};

TEST_F(FileIndexRowsTest, ClearingEmptiesTheIndexAndKeepsForeignKeysChecked) {
  struct Case {
    bool in_transaction;
    bool commit;
    long long rows_after;
  };
  for (const Case c : {Case{false, false, 0}, Case{true, true, 0}, Case{true, false, 50}}) {
    SCOPED_TRACE(::testing::Message()
                 << "in a transaction " << c.in_transaction << ", committed " << c.commit);
    fill(50);
    const long long highest = scalar("SELECT MAX(id) FROM file_index");
    {
      // Declared outside the if so that it lasts until the block closes; left uncommitted there,
      // it must bring the 50 rows back.
      Transaction tx;
      if (c.in_transaction) {
        auto begun = Transaction::begin(db, TransactionKind::Immediate);
        ASSERT_TRUE(begun.has_value());
        tx = std::move(*begun);
      }
      ASSERT_TRUE(clear_file_index(db).has_value());
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_index"), 0);
      if (c.commit) {
        ASSERT_TRUE(tx.commit().has_value());
      }
    }
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM file_index"), c.rows_after);
    EXPECT_EQ(scalar("PRAGMA foreign_keys"), 1);
    // No rule 'nobody' is stored, so this insert succeeds only if foreign keys go unchecked.
    EXPECT_FALSE(exec(db,
                      "INSERT INTO file_index (filename, full_path, rule_id) "
                      "VALUES ('g', '/src/g', 'nobody')")
                     .has_value());
    // Ids go on after the highest one used, as without the clear.
    sql("INSERT INTO file_index (filename, full_path, rule_id) VALUES ('h', '/src/h', 'r1')");
    EXPECT_GT(scalar("SELECT id FROM file_index WHERE full_path = '/src/h'"), highest);
  }
}

}  // namespace
}  // namespace vk
