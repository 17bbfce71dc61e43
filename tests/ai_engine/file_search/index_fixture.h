// A prepared database with a few `file_index` rows planted directly, for the
// search and the tools that read the index.
#pragma once

#include <string>

#include "storage/db_fixture.h"

namespace vk::test {

class IndexTest : public PreparedDbTest {
 protected:
  // One row; `extra` names more columns and `values` their SQL values.
  void add_file(const std::string& path, const std::string& name, const std::string& extension,
                const std::string& modified, const std::string& extra = "",
                const std::string& values = "") {
    sql("INSERT INTO file_index (full_path, filename, extension, modified_at" + extra +
        ") VALUES ('" + path + "', '" + name + "', '" + extension + "', '" + modified + "'" +
        values + ")");
  }
};

}  // namespace vk::test
