// The search over every thread of the memory's identity.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "ai_engine/memory/memory_fixture.h"

namespace vk::test {
namespace {

// Runs search_history against planted entries and compares the hits, newest first. plant sets the
// creation time by hand, which makes order and date limits predictable, while append goes through
// the memory and uses the active thread. The tests cover the filters, the limits, which threads
// are searched, and that a search leaves the database as it found it.
class Search : public MemoryTest {
 protected:
  // Plants an entry of `thread` created at `when`.
  void plant(const std::string& thread, const std::string& kind, const std::string& content,
             const std::string& when) {
    auto statement = Statement::prepare(
        db, "INSERT INTO assistant_entries (thread_id, source_channel, entry_kind, "
            "content_normalized, created_at) VALUES (?1, 'telegram', ?2, ?3, ?4)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_all(thread, kind, content, when));
    ASSERT_TRUE(statement->run());
  }
  std::vector<std::string> contents(const HistorySearchQuery& query) {
    auto hits = search_history(db, query);
    // A failed search is reported here and then counts as an empty list, so a case that expects no
    // hits still fails.
    EXPECT_TRUE(hits) << hits.error();
    std::vector<std::string> out;
    for (const auto& hit : hits.value_or(std::vector<AssistantHistoryMatch>{})) {
      out.push_back(hit.content);
    }
    return out;
  }
  using Texts = std::vector<std::string>;
};

TEST_F(Search, FiltersTable) {
  const std::string thread = active();
  plant(thread, "user_message", "factura de luz", "2025-03-01 08:00:00");
  // The last second of one day and the first of the next, to show on which side of a date limit
  // each falls.
  plant(thread, "assistant_message", "la factura del agua", "2025-03-01 23:59:59");
  plant(thread, "tool_result", "FACTURA encontrada", "2025-03-02 00:00:00");
  plant(thread, "assistant_event", "solo luz", "2025-02-28 23:59:59");
  struct Case {
    const char* name;
    HistorySearchQuery query;
    Texts expected;  // newest first
  };
  // Every word must occur: "solo luz" has only one of the two and is left out. The ideographic
  // space U+3000 separates words like a blank or a tab. A blank filter is no filter, and kinds and
  // dates are trimmed. date_to takes in its whole day, up to 23:59:59. An unknown kind gives an
  // empty list, not an error.
  const Case cases[] = {
      {"no filters", {},
       {"FACTURA encontrada", "la factura del agua", "factura de luz", "solo luz"}},
      {"two words among several blanks", {.keywords = "  factura \t\u3000 luz "},
       {"factura de luz"}},
      {"blank keywords", {.keywords = " \t "},
       {"FACTURA encontrada", "la factura del agua", "factura de luz", "solo luz"}},
      {"ASCII case is ignored", {.keywords = "factura", .entry_kind = "tool_result"},
       {"FACTURA encontrada"}},
      {"kind with blanks", {.entry_kind = "  user_message "}, {"factura de luz"}},
      {"unknown kind", {.entry_kind = "note"}, {}},
      {"one day as from and to", {.date_from = "2025-03-01", .date_to = "2025-03-01"},
       {"la factura del agua", "factura de luz"}},
      {"from only", {.date_from = " 2025-03-02 "}, {"FACTURA encontrada"}},
      {"to only", {.date_to = "2025-02-28"}, {"solo luz"}},
      {"blank dates", {.date_from = " ", .date_to = ""},
       {"FACTURA encontrada", "la factura del agua", "factura de luz", "solo luz"}},
      {"a word that is no value of the statement", {.keywords = "' OR 1=1 --"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(contents(c.query), c.expected) << c.name;
}

TEST_F(Search, Limits) {
  const std::string thread = active();
  for (int i = 0; i < 30; ++i) {
    // The leading zero keeps the order of the times as text the same as their order in time, so
    // m29 is the newest.
    plant(thread, "user_message", "m" + std::to_string(i),
          "2025-03-01 10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  }
  struct Case {
    std::uint32_t limit;
    std::size_t hits;
  };
  // A limit of 0 stands for the default of 10, and anything above 25 is cut to 25.
  for (const Case c : {Case{0, 10}, Case{3, 3}, Case{100, 25}, Case{25, 25}}) {
    const auto got = contents({.limit = c.limit});
    ASSERT_EQ(got.size(), c.hits) << c.limit;
    // The limit drops the oldest hits, so the newest stays in front.
    EXPECT_EQ(got.front(), "m29") << c.limit;
  }
}

TEST_F(Search, ArchivedThreadsAreFoundOtherIdentitiesAreNot) {
  const std::string old = append(EntryKind::UserMessage, "contrato antiguo");
  // Archives the thread, so the next append goes to a new one.
  ASSERT_TRUE(rotate_thread(db));
  ASSERT_EQ(thread_column(old, "archived"), "1");
  const std::string current = append(EntryKind::UserMessage, "contrato nuevo");
  sql("INSERT INTO assistant_threads (thread_id, identity_key) VALUES ('other', 'someone_else')");
  // Its late date would put this entry first if the identity were not checked.
  plant("other", "user_message", "contrato ajeno", "2030-01-01 00:00:00");

  auto hits = search_history(db, {.keywords = "contrato"});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  std::map<std::string, std::string> thread_of;
  for (const auto& hit : *hits) thread_of[hit.content] = hit.thread_id;
  EXPECT_EQ(thread_of["contrato antiguo"], old);
  EXPECT_EQ(thread_of["contrato nuevo"], current);
  // append writes the desktop channel and plant writes telegram, so this hit came from the
  // memory's own thread.
  EXPECT_EQ((*hits)[0].source_channel, "desktop");
}

TEST_F(Search, DoesNotCreateTheActiveThread) {
  auto hits = search_history(db, {});
  ASSERT_TRUE(hits) << hits.error();
  EXPECT_TRUE(hits->empty());
  // active_thread_id would create a thread and store its id; the search must do neither, even on
  // an empty database.
  EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM assistant_threads"), Texts{"0"});
  EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM app_settings WHERE key = ?1",
                       std::string(kActiveThreadSetting)),
            Texts{"0"});
}

}  // namespace
}  // namespace vk::test
