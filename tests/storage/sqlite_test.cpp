/*
 * Tests the SQLite wrapper against a real database file in a temp folder, from opening and
 * preparing to binding, reading and transactions. The fixture opens the database and creates the
 * table t; stored() then binds a value, inserts it and returns a select standing on that row, so
 * the typed getters can be tried on it. Calls report failure in their return value, and several
 * tests pin the exact error text, so rewording a message in the wrapper breaks them.
 */
#include "storage/sqlite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "storage/temp_dir.h"

namespace vk {
namespace {

class SqliteLayerTest : public test::TempDirTest {
 protected:
  void SetUp() override {
    // The base makes the folder that db_path() points into, so it has to run first.
    TempDirTest::SetUp();
    auto opened = Database::open(db_path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = std::move(*opened);
    // v has no declared type, so SQLite applies no affinity and keeps a value in the type it was
    // bound with. In an INTEGER column the text "5" would be stored as the number 5, and the
    // getter test that expects a refusal would fail.
    ASSERT_TRUE(exec(db, "CREATE TABLE t (v)").has_value());
  }

  // Stores `value` in a fresh row of t and leaves a statement on that row.
  template <typename T>
  Statement stored(const T& value) {
    // Leaves t with a single row, so the select below lands on this value even when one test calls
    // stored() many times.
    EXPECT_TRUE(exec(db, "DELETE FROM t").has_value());
    auto insert = Statement::prepare(db, "INSERT INTO t (v) VALUES (?1)");
    EXPECT_TRUE(insert.has_value());
    auto bound = insert->bind(1, value);
    EXPECT_TRUE(bound.has_value()) << bound.error();
    EXPECT_TRUE(insert->run().has_value());
    auto select = Statement::prepare(db, "SELECT v FROM t");
    EXPECT_TRUE(select.has_value());
    auto step = select->step();
    EXPECT_TRUE(step.has_value() && *step == Step::Row);
    return std::move(*select);
  }

  // Still open when the base TearDown deletes the folder, because members are destroyed after
  // TearDown; POSIX allows unlinking an open file.
  Database db;
};

TEST_F(SqliteLayerTest, TextRoundTripsByteForByte) {
  // The explicit length 10 keeps the NUL and what follows it; built from the bare literal, the
  // string would end after "nul".
  const std::string cases[] = {"", "plain", std::string("nul\0inside", 10), "ñandú ✓",
                               "'); DROP TABLE t; --"};
  for (const std::string& text : cases) {
    Statement row = stored(text);
    EXPECT_EQ(row.column_type(0), ColumnType::Text);
    auto read = row.column_text(0);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, text);
  }
  // The text bound above was only ever a value.
  EXPECT_EQ(test::query_rows(db, "SELECT count(*) FROM sqlite_master WHERE name = 't'"),
            std::vector<std::string>{"1"});
}

TEST_F(SqliteLayerTest, NumbersAndNullRoundTrip) {
  for (std::int64_t v : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-1},
                         std::int64_t{0}, std::numeric_limits<std::int64_t>::max()}) {
    auto read = stored(v).column_int64(0);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, v);
  }
  EXPECT_EQ(*stored(true).column_int64(0), 1);
  EXPECT_DOUBLE_EQ(*stored(2.5).column_double(0), 2.5);
  EXPECT_DOUBLE_EQ(*stored(7).column_double(0), 7.0);  // an INTEGER reads as a real too

  EXPECT_EQ(stored(std::optional<std::string>{}).column_type(0), ColumnType::Null);
  EXPECT_EQ(*stored(std::optional<std::string>("x")).column_optional_text(0), "x");
  EXPECT_EQ(*stored(std::nullopt).column_optional_int64(0), std::nullopt);
  EXPECT_EQ(*stored(std::optional<std::int64_t>(3)).column_optional_int64(0), 3);
  EXPECT_EQ(*stored(nullptr).column_optional_double(0), std::nullopt);
}

// SQLite's own column functions convert silently, NULL to 0 or 1.5 to 1; these getters go by the
// stored type and return an error instead.
TEST_F(SqliteLayerTest, GettersRefuseTheWrongKindOfValue) {
  EXPECT_EQ(stored(nullptr).column_text(0).error(), "Invalid column type Null at index: 0, name: v");
  EXPECT_FALSE(stored(nullptr).column_int64(0).has_value());
  EXPECT_FALSE(stored(nullptr).column_double(0).has_value());
  EXPECT_EQ(stored(5).column_text(0).error(), "Invalid column type Integer at index: 0, name: v");
  EXPECT_FALSE(stored("5").column_int64(0).has_value());
  EXPECT_FALSE(stored(1.5).column_int64(0).has_value());
  EXPECT_FALSE(stored(1.5).column_optional_int64(0).has_value());
  EXPECT_FALSE(stored("x").column_optional_double(0).has_value());
  EXPECT_EQ(stored(1).column_text(1).error(), "Invalid column index: 1");
}

TEST_F(SqliteLayerTest, IntegerGettersCheckTheRange) {
  struct Case {
    std::int64_t stored;
    bool fits_u32;
    bool fits_i32;
  };
  // The values sit on the edges: 4294967295 is 2^32 - 1, the largest uint32, and 4294967296 is one
  // past it; -5 and the int32 minimum fit the signed type alone.
  const Case cases[] = {
      {0, true, true},
      {-5, false, true},
      {4294967295, true, false},
      {4294967296, false, false},
      {std::numeric_limits<std::int32_t>::min(), false, true},
  };
  for (const Case& c : cases) {
    Statement row = stored(c.stored);
    auto u32 = row.column_integer<std::uint32_t>(0);
    EXPECT_EQ(u32.has_value(), c.fits_u32) << c.stored;
    if (u32) {
      EXPECT_EQ(*u32, static_cast<std::uint32_t>(c.stored));
    } else {
      EXPECT_EQ(u32.error(), fmt::format("Integer {} out of range at index 0", c.stored));
    }
    EXPECT_EQ(row.column_integer<std::int32_t>(0).has_value(), c.fits_i32) << c.stored;
    EXPECT_EQ(row.column_optional_integer<std::uint32_t>(0).has_value(), c.fits_u32);
  }
  EXPECT_EQ(*stored(nullptr).column_optional_integer<std::uint32_t>(0), std::nullopt);
  EXPECT_FALSE(stored(nullptr).column_integer<std::uint32_t>(0).has_value());
}

TEST_F(SqliteLayerTest, BindingRefusesWhatSqliteCannotHold) {
  auto insert = Statement::prepare(db, "INSERT INTO t (v) VALUES (?1)");
  ASSERT_TRUE(insert.has_value());
  // 2^63 is one more than the largest signed 64-bit integer, SQLite's widest, so it is refused
  // rather than wrapped to a negative number; 2^63 - 1 still fits.
  const std::uint64_t too_big = std::uint64_t{1} << 63;
  EXPECT_FALSE(insert->bind(1, too_big).has_value());
  EXPECT_TRUE(insert->bind(1, too_big - 1).has_value());
  EXPECT_FALSE(insert->bind_text(2, "no such parameter").has_value());
  EXPECT_FALSE(insert->bind_all(1, 2).has_value());  // ?2 does not exist
}

TEST_F(SqliteLayerTest, BindAllFillsParametersInOrder) {
  // In SQL, || with a NULL operand gives NULL, so coalesce is what lets the empty optional show
  // up, as 'null'. The integer 2 is turned into text by ||.
  auto row = Statement::prepare(db, "SELECT ?1 || '/' || ?2 || '/' || coalesce(?3, 'null')");
  ASSERT_TRUE(row.has_value());
  ASSERT_TRUE(row->bind_all("a", 2, std::optional<std::string>{}).has_value());
  ASSERT_EQ(*row->step(), Step::Row);
  EXPECT_EQ(*row->column_text(0), "a/2/null");
  EXPECT_EQ(*row->step(), Step::Done);
}

TEST_F(SqliteLayerTest, PrepareReportsSqliteErrorsAndRefusesSecondStatements) {
  EXPECT_EQ(Statement::prepare(db, "SELEC 1").error(), "near \"SELEC\": syntax error");
  EXPECT_EQ(Statement::prepare(db, "SELECT * FROM missing").error(), "no such table: missing");
  // SQLite compiles just the first statement of a string and hands back the rest, so without this
  // refusal the DELETE could be dropped unnoticed.
  EXPECT_EQ(Statement::prepare(db, "SELECT 1; DELETE FROM t").error(),
            "Multiple statements provided");
  EXPECT_FALSE(Statement::prepare(db, "  ").has_value());
  EXPECT_TRUE(Statement::prepare(db, "SELECT 1;  -- trailing comment\n").has_value());
}

TEST_F(SqliteLayerTest, RunReportsChangedRowsAndStepErrors) {
  ASSERT_TRUE(exec(db, "INSERT INTO t VALUES (1), (2), (3)").has_value());
  // With 1 bound, rows 2 and 3 match and become 12 and 13, hence the count of 2.
  auto update = Statement::prepare(db, "UPDATE t SET v = v + 10 WHERE v > ?1");
  ASSERT_TRUE(update.has_value());
  ASSERT_TRUE(update->bind(1, 1).has_value());
  EXPECT_EQ(*update->run(), 2);

  ASSERT_TRUE(exec(db, "CREATE TABLE u (k TEXT PRIMARY KEY)").has_value());
  ASSERT_TRUE(exec(db, "INSERT INTO u VALUES ('a')").has_value());
  auto duplicate = Statement::prepare(db, "INSERT INTO u VALUES ('a')");
  ASSERT_TRUE(duplicate.has_value());
  EXPECT_EQ(duplicate->run().error(), "UNIQUE constraint failed: u.k");
}

TEST_F(SqliteLayerTest, ExecStopsAtTheFirstFailureKeepingEarlierStatements) {
  // No transaction surrounds the three statements, so the first insert is committed by itself
  // before the second fails; the third is not reached.
  auto result = exec(db, "INSERT INTO t VALUES (1); INSERT INTO nowhere VALUES (2); "
                         "INSERT INTO t VALUES (3)");
  EXPECT_EQ(result.error(), "no such table: nowhere");
  EXPECT_EQ(test::query_rows(db, "SELECT v FROM t"), std::vector<std::string>{"1"});
}

// SQLite allows one open transaction per connection, so each block must end its own before the
// next begins. The first one does so through the destructor alone.
TEST_F(SqliteLayerTest, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = Transaction::begin(db, TransactionKind::Immediate);
    ASSERT_TRUE(tx.has_value()) << tx.error();
    ASSERT_TRUE(exec(db, "INSERT INTO t VALUES ('dropped')").has_value());
  }
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(exec(db, "INSERT INTO t VALUES ('kept')").has_value());
    Transaction moved = std::move(*tx);  // the moved-from one must not roll back
    EXPECT_FALSE(tx->active());
    EXPECT_TRUE(moved.commit().has_value());
    EXPECT_FALSE(moved.commit().has_value());
  }
  {
    auto tx = Transaction::begin(db);
    ASSERT_TRUE(exec(db, "INSERT INTO t VALUES ('rolled')").has_value());
    EXPECT_TRUE(tx->rollback().has_value());
  }
  EXPECT_EQ(test::query_rows(db, "SELECT v FROM t"), std::vector<std::string>{"kept"});

  auto outer = Transaction::begin(db);
  ASSERT_TRUE(outer.has_value());
  EXPECT_EQ(Transaction::begin(db).error(), "cannot start a transaction within a transaction");
}

TEST_F(SqliteLayerTest, MovedDatabaseKeepsOneOwner) {
  Database other = std::move(db);
  EXPECT_FALSE(db.is_open());
  EXPECT_TRUE(other.is_open());
  EXPECT_EQ(Statement::prepare(db, "SELECT 1").error(), "database is closed");
  EXPECT_TRUE(Statement::prepare(other, "SELECT 1").has_value());
}

TEST_F(SqliteLayerTest, OpenFailsWithSqliteText) {
  // SQLite creates a missing database file but not its parent folder, so the open fails.
  auto opened = Database::open(dir() / "missing" / "x.db");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), "unable to open database file");
}

}  // namespace
}  // namespace vk
