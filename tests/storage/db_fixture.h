// A prepared database file in a fresh temp folder, for the accessor tests.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "storage/db.h"
#include "storage/temp_dir.h"

namespace vk::test {

class PreparedDbTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    auto opened = open_database(db_path());
    ASSERT_TRUE(opened.has_value()) << opened.error();
    db = std::move(*opened);
  }

  // Runs SQL of the test's own (planting rows the accessors would not write).
  void sql(const std::string& text) {
    auto done = exec(db, text);
    ASSERT_TRUE(done.has_value()) << done.error() << "\n" << text;
  }

  Database db;
};

// Makes a small database file at `path` whose one index entry no longer
// matches its row: the file opens and reads, but SQLite's integrity check
// reports the index "t_v". The file must not exist yet.
inline void make_damaged_database(const std::filesystem::path& path) {
  {
    auto plain = Database::open(path);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    ASSERT_TRUE(exec(*plain, "CREATE TABLE t (v TEXT); CREATE INDEX t_v ON t (v);"
                             "INSERT INTO t VALUES ('AAAAAAAAAAAAAAAA')")
                    .has_value());
  }
  std::string bytes;
  {
    std::ifstream in(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  // The text sits twice in the file: in the table row, then in the index.
  const auto row = bytes.find("AAAAAAAAAAAAAAAA");
  ASSERT_NE(row, std::string::npos);
  const auto entry = bytes.find("AAAAAAAAAAAAAAAA", row + 1);
  ASSERT_NE(entry, std::string::npos);
  bytes.replace(entry, 16, "BBBBBBBBBBBBBBBB");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

}  // namespace vk::test
