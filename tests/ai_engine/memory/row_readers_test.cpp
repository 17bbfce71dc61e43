// Reading the memory's rows back: payload fields of a chat entry, and rows
// whose columns do not read, which every list leaves out.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "ai_engine/memory/memory_fixture.h"

namespace vk::test {
namespace {

// Plants rows whose payload or content is missing, malformed or of the wrong type, and checks what
// each reader makes of them. The chat history reads the payload along with the content, while the
// search and the turn's context do without it, so the same row can be left out of one list and
// appear in another. Two plain tests of roles and kinds follow the same path, and the last test
// checks the JSON writers without a database. The constant is one complete file result that the
// payload cases embed.
constexpr const char* kResult =
    R"({"path":"/r/b.txt","filename":"b.txt","extension":"txt","size_bytes":3,)"
    R"("modified_at":"2025-01-01 00:00:00","mime_type":"text/plain","is_image":false,)"
    R"("is_document":true,"exif_datetime":null})";

class RowReaders : public MemoryTest {
 protected:
  // Plants an entry with the given SQL expressions for content and payload.
  void plant(const std::string& thread, const std::string& kind, const std::string& content,
             const std::string& payload) {
    // Content and payload are pasted in as SQL, which allows NULL, blob literals and CAST. Text
    // must therefore bring its own single quotes.
    sql("INSERT INTO assistant_entries (thread_id, source_channel, entry_kind, "
        "content_normalized, structured_payload) VALUES ('" +
        thread + "', 'desktop', '" + kind + "', " + content + ", " + payload + ")");
  }
};

TEST_F(RowReaders, ChatEntryPayloadFields) {
  struct Case {
    std::string payload;   // SQL expression
    std::string expected;  // the five payload keys as JSON
  };
  const std::string nulls =
      R"({"search_results":null,"affected_files":null,"file_count":null,"tokens":null,"duration_ms":null})";
  // Starts from the all-null answer and sets one key, so each case also states that the other
  // fields stay null.
  auto with = [&](const std::string& key, const std::string& value) {
    Json expected = Json::parse(nulls);
    expected[key] = Json::parse(value);
    return expected.dump();
  };
  // Each field is read by itself: one bad element makes the whole search_results list null, yet
  // the tokens beside it are still read. Counts must be non-negative integers, so -1, 3.0 and "3"
  // give null. tokens keeps the low 32 bits, 4294967297 = 2^32 + 1 giving 1, while duration_ms
  // takes the full 64-bit range.
  const Case cases[] = {
      {"NULL", nulls},
      {"'not json'", nulls},
      {"'[1, 2]'", nulls},
      {"'\"text\"'", nulls},
      {std::string("'{\"search_results\":[") + kResult + ",\"plain\"],\"tokens\":7}'",
       with("tokens", "7")},
      {std::string("'{\"search_results\":[") + kResult + "]}'",
       with("search_results", std::string("[") + kResult + "]")},
      {"'{\"file_count\":-1}'", nulls},
      {"'{\"file_count\":3.0}'", nulls},
      {"'{\"file_count\":\"3\"}'", nulls},
      {"'{\"file_count\":4294967295}'", with("file_count", "4294967295")},
      {"'{\"tokens\":4294967297}'", with("tokens", "1")},
      {"'{\"duration_ms\":1234}'", with("duration_ms", "1234")},
      {"'{\"duration_ms\":18446744073709551615}'", with("duration_ms", "18446744073709551615")},
      {"'{\"duration_ms\":-5}'", nulls},
      {"'{\"affected_files\":[\"a\",1]}'", nulls},
      {"'{\"affected_files\":[\"a\",\"b\"]}'", with("affected_files", R"(["a","b"])")},
      {"'{\"affected_files\":null,\"search_results\":{}}'", nulls},
  };
  const std::string thread = active();
  for (const auto& c : cases) plant(thread, "assistant_message", "'x'", c.payload);
  auto state = recent_chat_entries(db);
  ASSERT_TRUE(state) << state.error();
  // No row is dropped for a bad payload, and the entries come oldest first, so index i below is
  // also the index of the case.
  ASSERT_EQ(state->entries.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    Json got = to_value(state->entries[i]);
    // These keys vary with the row or do not matter here; what remains are the five payload
    // fields.
    for (const char* key : {"id", "role", "content", "created_at", "source_channel"}) got.erase(key);
    EXPECT_EQ(got, Json::parse(cases[i].expected)) << cases[i].payload;
  }
}

TEST_F(RowReaders, RolesFollowTheKind) {
  append(EntryKind::UserMessage, "pregunta");
  append(EntryKind::AssistantMessage, "respuesta");
  auto state = recent_chat_entries(db);
  ASSERT_TRUE(state) << state.error();
  ASSERT_EQ(state->entries.size(), 2u);
  EXPECT_EQ(state->entries[0].role, "user");
  EXPECT_EQ(state->entries[1].role, "assistant");
  // A tool's row has the assistant's role too, so the role alone does not tell the two apart.
  EXPECT_EQ(role_of_entry_kind("tool_result"), "assistant");
}

// A blob where text belongs (the payload included), and text that is not
// UTF-8: each list skips the row and keeps its neighbours.
TEST_F(RowReaders, UnreadableRowsAreSkippedEverywhere) {
  const std::string thread = active();
  plant(thread, "user_message", "'antes'", "NULL");
  // The bytes are plain letters; it is the blob type that makes the column unreadable.
  plant(thread, "user_message", "X'6869'", "NULL");
  // The cast makes it text without changing the bytes: C3 opens a two-byte sequence, and 28 cannot
  // continue it.
  plant(thread, "user_message", "CAST(X'C328' AS TEXT)", "NULL");
  // The content reads well and only the payload is a blob, so the outcome depends on whether a
  // reader asks for the payload.
  plant(thread, "user_message", "'payload'", "X'7B7D'");
  plant(thread, "user_message", "'despues'", "NULL");

  auto history = recent_chat_entries(db);
  ASSERT_TRUE(history) << history.error();
  ASSERT_EQ(history->entries.size(), 2u);
  EXPECT_EQ(history->entries[0].content, "antes");
  EXPECT_EQ(history->entries[1].content, "despues");

  // The search and the context read no payload, so that row is theirs.
  auto hits = search_history(db, {});
  ASSERT_TRUE(hits) << hits.error();
  // The readable rows are antes, payload and despues.
  EXPECT_EQ(hits->size(), 3u);

  auto context = build_memory_context(db, false);
  ASSERT_TRUE(context) << context.error();
  ASSERT_EQ(context->recent_messages.size(), 3u);
  EXPECT_EQ(context->recent_messages[0].second, "antes");
  EXPECT_EQ(context->recent_messages[1].second, "payload");

  ASSERT_TRUE(compact_thread(db, thread, 1000, 0));
  const std::string folded = summary(thread);
  EXPECT_NE(folded.find("] antes"), std::string::npos) << folded;
  EXPECT_NE(folded.find("] despues"), std::string::npos) << folded;
  // Folding reads the payload as well, so this row leaves no line.
  EXPECT_EQ(folded.find("] payload"), std::string::npos) << folded;
  // The mark still reaches the last row, so the unreadable ones are passed over and not tried
  // again.
  EXPECT_EQ(mark(thread), entry_ids(thread).back());
}

TEST_F(RowReaders, SearchHitKeepsItsKind) {
  append(EntryKind::ToolResult, "resultado de herramienta");
  append(EntryKind::AssistantEvent, "evento de prueba");
  auto hits = search_history(db, {});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_EQ(hits->size(), 2u);
  // A set, because the order of two entries written at nearly the same moment is not the point
  // here.
  std::set<std::string> kinds{(*hits)[0].entry_kind, (*hits)[1].entry_kind};
  EXPECT_EQ(kinds, (std::set<std::string>{"tool_result", "assistant_event"}));
}

TEST(MemoryRecordsJson, ThreadStateInDeclaredOrderMatchesInByteOrder) {
  AssistantChatEntry entry;
  entry.id = 7;
  entry.role = "user";
  entry.content = "hola";
  entry.created_at = "2025-03-01 14:05:09";
  entry.source_channel = "telegram";
  entry.tokens = 5;
  // The keys follow the order of the fields, and an optional that is not set is written as null,
  // not left out.
  EXPECT_EQ(write_thread_state({"t1", {entry}}),
            R"({"thread_id":"t1","entries":[{"id":7,"role":"user","content":"hola",)"
            R"("created_at":"2025-03-01 14:05:09","source_channel":"telegram",)"
            R"("search_results":null,"affected_files":null,"file_count":null,"tokens":5,)"
            R"("duration_ms":null}]})");
  AssistantHistoryMatch match{"t1", "quilm", "user_message", "hola", "2025-03-01 14:05:09"};
  // Here the keys are sorted: content comes first although thread_id is the first field.
  EXPECT_EQ(write_compact_value(history_matches_value({match})),
            R"([{"content":"hola","created_at":"2025-03-01 14:05:09","entry_kind":"user_message",)"
            R"("source_channel":"quilm","thread_id":"t1"}])");
}

}  // namespace
}  // namespace vk::test
