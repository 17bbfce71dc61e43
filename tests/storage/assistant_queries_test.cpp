/*
 * Checks the two lookups behind the assistant: query_count, which reads a single integer from a
 * statement, and index_paths_with_name_like, which returns the paths of indexed files whose name
 * matches a LIKE pattern.
 */
#include <gtest/gtest.h>

#include "storage/assistant_queries.h"
#include "storage/db_fixture.h"

namespace vk {
namespace {

class AssistantQueries : public test::PreparedDbTest {};

TEST_F(AssistantQueries, QueryCountReadsOneIntegerOfAStatementWithoutParameters) {
  sql("INSERT INTO sync_rules (id, name, source_path, targets) VALUES ('r', 'n', '/a', '[]')");
  // The planted rule names no `enabled` value and counts because the column defaults to 1.
  EXPECT_EQ(query_count(db, kCountEnabledRules), 1);
  EXPECT_EQ(query_count(db, "SELECT COUNT(*) FROM file_index"), 0);
  // The value comes from the first column; further columns are ignored.
  EXPECT_EQ(query_count(db, "SELECT -7, 'x'"), -7);
  struct Case {
    const char* sql;
    const char* error;
  };
  // A null `error` means that the call must fail but its wording is left open.
  const Case failures[] = {
      {"SELECT 1 WHERE 0", "the query returned no row"},
      {"SELECT COUNT(*) FROM file_index WHERE filename = ?",
       "the statement expects parameters: SELECT COUNT(*) FROM file_index WHERE filename = ?"},
      {"SELECT COUNT(*) FROM nowhere", "no such table: nowhere"},
      {"SELECT 'many'", nullptr},
      {"SELECT NULL", nullptr},
  };
  for (const Case& c : failures) {
    auto count = query_count(db, c.sql);
    ASSERT_FALSE(count.has_value()) << c.sql;
    if (c.error != nullptr) {
      EXPECT_EQ(count.error(), c.error);
    }
  }
}

TEST_F(AssistantQueries, NameLookupCollectsTextPathsOnly) {
  // The second name matches the pattern too, so its row is left out because its path is a blob.
  // LIKE ignores case for ASCII letters, which lets %FACTURA% find factura.
  sql("INSERT INTO file_index (full_path, filename) VALUES ('/a/factura.pdf', 'factura.pdf'), "
      "(X'2F62', 'factura2.pdf'), ('/c/otra.txt', 'otra.txt')");
  auto paths = index_paths_with_name_like(db, "%FACTURA%");
  ASSERT_TRUE(paths.has_value()) << paths.error();
  EXPECT_EQ(*paths, std::vector<std::string>{"/a/factura.pdf"});
  for (int i = 0; i < 60; ++i)
    sql("INSERT INTO file_index (full_path, filename) VALUES ('/m/" + std::to_string(i) + "', 'm')");
  // Without wildcards the pattern matches the whole name. All 60 rows qualify, and the result
  // stops at 50.
  EXPECT_EQ(index_paths_with_name_like(db, "m")->size(), 50u);
}

}  // namespace
}  // namespace vk
