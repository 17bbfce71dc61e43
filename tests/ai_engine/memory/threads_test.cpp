// The active thread, rotation, appending, clearing and the history list.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "ai_engine/memory/memory_fixture.h"
#include "storage/settings.h"

namespace vk::test {
namespace {

// The pattern takes lower-case version 4 UUIDs: the third group starts with 4 and the fourth with
// 8, 9, a or b. Used with regex_match, it must cover the whole id.
const std::regex kUuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

using Threads = MemoryTest;

std::string setting(Database& db) {
  auto value = get_setting(db, kActiveThreadSetting);
  EXPECT_TRUE(value) << value.error();
  return value && *value ? **value : "<none>";
}

TEST_F(Threads, FirstAppendCreatesTheActiveThread) {
  const std::string thread = append(EntryKind::UserMessage, "hola");
  EXPECT_TRUE(std::regex_match(thread, kUuid)) << thread;
  EXPECT_EQ(setting(db), thread);
  // The query has no WHERE clause, so this also proves that one thread exists. Columns are joined
  // by '|', and the empty summary shows as two bars side by side.
  EXPECT_EQ(query_rows(db,
                       "SELECT identity_key, summary_text, archived, last_compacted_entry_id, "
                       "last_compacted_at FROM assistant_threads"),
            std::vector<std::string>{"primary_operator||0|0|NULL"});
  EXPECT_EQ(query_rows(db, "SELECT thread_id, source_channel, entry_kind, content_normalized, "
                           "structured_payload FROM assistant_entries"),
            std::vector<std::string>{thread + "|desktop|user_message|hola|NULL"});
  EXPECT_EQ(active(), thread);
}

TEST_F(Threads, BlankOrVanishedSettingMakesANewThreadWithoutArchiving) {
  const std::string first = append(EntryKind::UserMessage, "hola");
  // Neither value names a thread: the first is blank, the second is an id without a row. The
  // setting must then be replaced by a new id, not kept or trimmed.
  for (const std::string stored : {"   ", "no-such-thread"}) {
    ASSERT_TRUE(set_setting(db, kActiveThreadSetting, stored));
    const std::string fresh = active();
    EXPECT_NE(fresh, first);
    EXPECT_NE(fresh, stored);
    EXPECT_EQ(setting(db), fresh);
  }
  EXPECT_EQ(thread_column(first, "archived"), "0");
  // Counts over the whole table, so the thread made in the first round is covered as well as the
  // very first one.
  EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM assistant_threads WHERE archived = 1"),
            std::vector<std::string>{"0"});
}

TEST_F(Threads, ArchivedFlagIsNotConsulted) {
  const std::string thread = active();
  // The setting alone decides which thread is active; marking its row archived must not make
  // active() start another.
  sql("UPDATE assistant_threads SET archived = 1");
  EXPECT_EQ(active(), thread);
}

TEST_F(Threads, RotateArchivesOnlyAThreadWithEntries) {
  // This thread gets no entries, so rotating away from it leaves its flag at 0. The second thread
  // receives "algo" and is archived by the next rotation.
  const std::string empty = active();
  auto second = rotate_thread(db);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(thread_column(empty, "archived"), "0");
  EXPECT_EQ(active(), *second);

  append(EntryKind::UserMessage, "algo");
  // Backdated so that the rotation's own write to updated_at can be seen; otherwise the old and
  // new stamps could fall in the same second.
  sql("UPDATE assistant_threads SET updated_at = '2000-01-01 00:00:00'");
  auto third = rotate_thread(db);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ(thread_column(*second, "archived"), "1");
  EXPECT_NE(thread_column(*second, "updated_at"), "2000-01-01 00:00:00");
  EXPECT_EQ(setting(db), *third);
  auto history = recent_chat_entries(db);
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->thread_id, *third);
  EXPECT_TRUE(history->entries.empty());
}

TEST_F(Threads, AppendNormalisesAndStoresThePayloadCompactWithSortedKeys) {
  // Keys are out of order at both levels, tokens before affected_files and z before a, so the
  // expected string proves that nested objects are sorted too.
  Json payload = {{"tokens", 3}, {"affected_files", {"a"}}, {"b", {{"z", 1}, {"a", 2}}}};
  append(EntryKind::AssistantMessage, "a  \r\nb\t\r\n\r\n", payload, false, kChannelTelegram);
  EXPECT_EQ(query_rows(db, "SELECT source_channel, content_normalized, structured_payload "
                           "FROM assistant_entries"),
            std::vector<std::string>{
                "telegram|a\nb|{\"affected_files\":[\"a\"],\"b\":{\"a\":2,\"z\":1},\"tokens\":3}"});
}

TEST_F(Threads, PayloadThatCannotBeWrittenFailsAndStoresNothing) {
  const std::string thread = active();
  // 0xC3 opens a two-byte UTF-8 sequence and '(' cannot continue it, so the payload cannot be
  // serialized. The thread already exists, which lets the check below show that no entry was
  // stored under it.
  auto result = append_entry(db, kChannelDesktop, EntryKind::ToolResult, "x",
                             Json{{"bad", std::string("\xC3(")}}, false);
  ASSERT_FALSE(result);
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is free to change.
  EXPECT_EQ(result.error().rfind("Serialize payload: ", 0), 0u) << result.error();
  EXPECT_TRUE(entry_ids(thread).empty());
}

TEST_F(Threads, HistoryHoldsTheNewest200MessagesOldestFirstWithoutToolResults) {
  for (int i = 0; i < 250; ++i) {
    append(i % 2 == 0 ? EntryKind::UserMessage : EntryKind::AssistantMessage,
           "m" + std::to_string(i));
    // Tool results follow m0, m50, m100, m150 and m200. If they took places among the 200, the
    // oldest message returned would be later than m50.
    if (i % 50 == 0) append(EntryKind::ToolResult, "tool " + std::to_string(i));
  }
  // Appended last, so an event counted as chat would become the back entry in place of m249.
  append(EntryKind::AssistantEvent, "evento");
  auto history = recent_chat_entries(db);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->entries.size(), 200u);
  // 250 messages less the newest 200 leaves m0 to m49 outside, so m50 comes first.
  EXPECT_EQ(history->entries.front().content, "m50");
  EXPECT_EQ(history->entries.back().content, "m249");
  for (const auto& entry : history->entries) EXPECT_EQ(entry.content[0], 'm');
}

TEST_F(Threads, ClearKeepsTheThreadAndEmptiesIt) {
  for (int i = 0; i < 12; ++i) append(EntryKind::UserMessage, "m" + std::to_string(i));
  const std::string thread = active();
  // Makes sure there is a summary to lose; with an empty one the check after clearing would prove
  // nothing.
  ASSERT_NE(summary(thread), "");
  auto cleared = clear_thread(db);
  ASSERT_TRUE(cleared) << cleared.error();
  EXPECT_EQ(*cleared, thread);
  EXPECT_EQ(setting(db), thread);
  // IFNULL is needed because joining NULL with || makes the whole SQL expression NULL. The result
  // "|0|NULL" means an empty summary, a compaction mark back at 0 and no compaction time.
  EXPECT_EQ(thread_column(thread, "summary_text || '|' || last_compacted_entry_id || '|' || "
                                  "IFNULL(last_compacted_at, 'NULL')"),
            "|0|NULL");
  auto history = recent_chat_entries(db);
  ASSERT_TRUE(history) << history.error();
  EXPECT_EQ(history->thread_id, thread);
  EXPECT_TRUE(history->entries.empty());
}

TEST_F(Threads, WipedSettingsLeaveOldThreadsSearchable) {
  const std::string old = append(EntryKind::UserMessage, "recuerdo antiguo");
  // Without the setting the next append cannot find the old thread and starts another, while the
  // old rows stay in place.
  sql("DELETE FROM app_settings");
  const std::string fresh = append(EntryKind::UserMessage, "nuevo");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(thread_column(old, "archived"), "0");
  EXPECT_EQ(entry_ids(old).size(), 1u);
  auto hits = search_history(db, {.keywords = "antiguo"});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].thread_id, old);
}

TEST_F(Threads, FailedStepsReportTheirContext) {
  // The threads table remains, so the failures come from the entries table: one on the insert, one
  // on the history read, each with its own prefix.
  sql("DROP TABLE assistant_entries");
  auto appended = append_entry(db, kChannelDesktop, EntryKind::UserMessage, "x", {}, false);
  ASSERT_FALSE(appended);
  EXPECT_EQ(appended.error().rfind("DB write: ", 0), 0u) << appended.error();
  auto history = recent_chat_entries(db);
  ASSERT_FALSE(history);
  EXPECT_EQ(history.error().rfind("DB read: ", 0), 0u) << history.error();
}

}  // namespace
}  // namespace vk::test
