// A fresh folder under the system's temp directory, removed with its
// contents when the fixture ends.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/sqlite.h"

namespace vk::test {

class TempDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "vk_storage_XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path db_path() const { return dir_ / "veltrimak.db"; }

 private:
  std::filesystem::path dir_;
};

// The rows of a query, each as its columns' texts joined by '|' (NULL as
// "NULL"), for comparisons.
// `param`, when given, is bound to ?1.
inline std::vector<std::string> query_rows(Database& db, std::string_view sql,
                                           std::optional<std::string_view> param = {}) {
  std::vector<std::string> rows;
  auto statement = Statement::prepare(db, sql);
  EXPECT_TRUE(statement.has_value()) << statement.error();
  if (!statement) return rows;
  if (param) {
    EXPECT_TRUE(statement->bind_text(1, *param).has_value());
  }
  while (true) {
    auto step = statement->step();
    EXPECT_TRUE(step.has_value()) << step.error();
    if (!step || *step == Step::Done) break;
    std::string row;
    for (int c = 0; c < statement->column_count(); ++c) {
      if (c > 0) row += '|';
      if (statement->column_is_null(c)) {
        row += "NULL";
      } else {
        row += reinterpret_cast<const char*>(sqlite3_column_text(statement->handle(), c));
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace vk::test
