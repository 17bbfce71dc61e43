// A prepared database in a temp folder and short ways to write and read the
// memory's rows, for the memory tests.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ai_engine/memory/memory.h"
#include "storage/db_fixture.h"

namespace vk::test {

class MemoryTest : public PreparedDbTest {
 protected:
  // Appends through the memory and expects success; the thread id.
  std::string append(EntryKind kind, const std::string& content,
                     const std::optional<Json>& payload = std::nullopt, bool cloud = false,
                     std::string_view channel = kChannelDesktop) {
    auto thread = append_entry(db, channel, kind, content, payload, cloud);
    EXPECT_TRUE(thread.has_value()) << thread.error();
    return thread.value_or("");
  }

  std::string active() {
    auto id = active_thread_id(db);
    EXPECT_TRUE(id.has_value()) << id.error();
    return id.value_or("");
  }

  // One column of the thread's row, as text.
  std::string thread_column(const std::string& thread, const std::string& column) {
    auto rows = query_rows(db, "SELECT " + column + " FROM assistant_threads WHERE thread_id = ?1",
                           thread);
    return rows.empty() ? "<no row>" : rows.front();
  }
  std::string summary(const std::string& thread) { return thread_column(thread, "summary_text"); }
  std::string mark(const std::string& thread) {
    return thread_column(thread, "last_compacted_entry_id");
  }

  // The ids of the thread's entries, oldest first.
  std::vector<std::string> entry_ids(const std::string& thread) {
    return query_rows(db, "SELECT id FROM assistant_entries WHERE thread_id = ?1 ORDER BY id",
                      thread);
  }
};

}  // namespace vk::test
