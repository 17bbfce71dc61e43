// Folding old entries into the summary, and the context of a turn.
#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <thread>

#include "ai_engine/memory/memory_fixture.h"
#include "storage/assistant_memory.h"
#include "storage/settings.h"

namespace vk::test {
namespace {

// Checks how a thread's older entries become lines of its summary and what a turn's context is
// built from. Entries arrive through append, which also runs a folding pass, or by plain SQL,
// which does not; some tests then call compact_thread with their own budget and window. Results
// are read back from the thread's row as the summary text and the mark, the id of the last entry
// folded. The last tests let several connections to one database file compete for the same rows.
std::string repeat(char c, std::size_t n) { return std::string(n, c); }

class Compaction : public MemoryTest {
 protected:
  std::string created_at(const std::string& id) {
    // The expected lines take the time from the row itself, as the database fills it in. The entry
    // must exist, because front() is called on the answer unchecked.
    return query_rows(db, "SELECT created_at FROM assistant_entries WHERE id = ?1", id).front();
  }
  // Puts an earlier summary in place without touching the mark, so every entry of the thread still
  // waits to be folded. A failed ASSERT leaves only this helper, not the calling test.
  void set_summary(const std::string& thread, const std::string& text) {
    auto statement =
        Statement::prepare(db, "UPDATE assistant_threads SET summary_text = ?2 WHERE thread_id = ?1");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_all(thread, text));
    ASSERT_TRUE(statement->run());
  }
  MemoryContext context(bool cloud = false) {
    auto built = build_memory_context(db, cloud);
    EXPECT_TRUE(built) << built.error();
    // A failed build is already reported above; the empty context lets the test run on to its
    // other checks.
    return built.value_or(MemoryContext{});
  }
};

TEST_F(Compaction, LocalWindowFoldsTheFirstEntryWithTheEleventh) {
  std::string thread;
  for (int i = 1; i <= 10; ++i) thread = append(EntryKind::UserMessage, "m" + std::to_string(i));
  // Ten entries fill the local window exactly, so nothing has left it and the mark is still 0.
  EXPECT_EQ(summary(thread), "");
  EXPECT_EQ(mark(thread), "0");
  append(EntryKind::AssistantMessage, "m11");
  // With eleven entries, only the oldest falls outside the window of ten.
  const std::string first = entry_ids(thread).front();
  EXPECT_EQ(summary(thread), "[" + created_at(first) + "][usuario] m1");
  EXPECT_EQ(mark(thread), first);
  // IFNULL turns a missing time into the text NULL, which can be compared like other column
  // values.
  EXPECT_NE(thread_column(thread, "IFNULL(last_compacted_at, 'NULL')"), "NULL");
}

TEST_F(Compaction, CloudWindowFoldsNothingBeforeTheFifteenth) {
  std::string thread;
  for (int i = 1; i <= 14; ++i) {
    thread = append(EntryKind::UserMessage, "m" + std::to_string(i), std::nullopt, true);
    // Checked after each append, so a window that is too small shows at the entry where it first
    // folds: one of ten would fail at i = 11.
    EXPECT_EQ(mark(thread), "0") << i;
  }
  append(EntryKind::UserMessage, "m15", std::nullopt, true);
  EXPECT_EQ(mark(thread), entry_ids(thread).front());
}

TEST_F(Compaction, LineFormsByKind) {
  const std::string thread = active();
  append(EntryKind::UserMessage, repeat('a', 400));
  append(EntryKind::AssistantMessage, "  respuesta  ");
  append(EntryKind::ToolResult, "tres archivos", Json{{"tool_name", "search_files"}});
  // A tool_name that is not a string counts as missing, and the line falls back to "tool".
  append(EntryKind::ToolResult, "sin nombre", Json{{"tool_name", 5}});
  append(EntryKind::AssistantEvent, "propuesta");
  // append takes a parsed Json, so a payload that does not parse has to be planted by SQL. The
  // entry still gets its line, under the fallback name.
  sql("INSERT INTO assistant_entries (thread_id, source_channel, entry_kind, content_normalized, "
      "structured_payload) VALUES ('" + thread + "', 'desktop', 'tool_result', 'roto', '{no')");
  sql("INSERT INTO assistant_entries (thread_id, source_channel, entry_kind, content_normalized) "
      "VALUES ('" + thread + "', 'desktop', 'note', 'sin linea')");
  // Window 0 folds every entry, and the large budget keeps any line from being dropped. The
  // appends above stayed within the local window, so the summary is empty until here.
  ASSERT_TRUE(compact_thread(db, thread, 100000, 0));
  const auto ids = entry_ids(thread);
  // The 400 letters are cut to 179 plus an ellipsis, 180 characters in all; the ellipsis is one
  // character but three bytes in UTF-8. The blanks around the reply are trimmed.
  const std::string expected =
      "[" + created_at(ids[0]) + "][usuario] " + repeat('a', 179) + "\xE2\x80\xA6\n" +
      "[" + created_at(ids[1]) + "][asistente] respuesta\n" +
      "[" + created_at(ids[2]) + "][tool:search_files] tres archivos\n" +
      "[" + created_at(ids[3]) + "][tool:tool] sin nombre\n" +
      "[" + created_at(ids[4]) + "][evento] propuesta\n" +
      "[" + created_at(ids[5]) + "][tool:tool] roto";
  EXPECT_EQ(summary(thread), expected);
  EXPECT_EQ(mark(thread), ids.back());  // the kind without a line is passed over
}

TEST_F(Compaction, PassWithoutAnyLineChangesNothing) {
  const std::string thread = active();
  sql("INSERT INTO assistant_entries (thread_id, source_channel, entry_kind, content_normalized) "
      "VALUES ('" + thread + "', 'desktop', 'note', 'a'), ('" + thread + "', 'desktop', 'note', 'b')");
  // Both entries are offered to the pass, but neither yields a line, so the mark and the time stay
  // as they were. In LineFormsByKind the same kind is passed over because other entries of that
  // pass did yield lines.
  ASSERT_TRUE(compact_thread(db, thread, 1200, 0));
  EXPECT_EQ(mark(thread), "0");
  EXPECT_EQ(thread_column(thread, "IFNULL(last_compacted_at, 'NULL')"), "NULL");
}

TEST_F(Compaction, BlankOldSummaryGivesTheNewLineAlone) {
  const std::string thread = active();
  set_summary(thread, "  \n\t ");
  append(EntryKind::UserMessage, "hola");
  ASSERT_TRUE(compact_thread(db, thread, 1200, 0));
  // A summary of blanks counts as empty, so no newline is left in front of the first line.
  EXPECT_EQ(summary(thread), "[" + created_at(entry_ids(thread).front()) + "][usuario] hola");
}

TEST_F(Compaction, OldSummaryKeepsTrimmedAndNewLinesFollow) {
  const std::string thread = active();
  set_summary(thread, "\n  [antes] uno  \n");
  append(EntryKind::AssistantEvent, "dos");
  ASSERT_TRUE(compact_thread(db, thread, 1200, 0));
  EXPECT_EQ(summary(thread), "[antes] uno\n[" + created_at(entry_ids(thread).front()) +
                                 "][evento] dos");
}

// 1150 characters of old summary and a 139-character line make 1290; the
// local budget keeps the newest lines whose lengths plus one fit in 1200.
TEST_F(Compaction, OverflowingSummaryDropsItsOldestLines) {
  const std::string thread = active();
  std::vector<std::string> old_lines;
  for (int i = 1; i <= 23; ++i) {
    std::string line = "L" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    // The first line is 50 long and the other 22 are 49: 50 + 1078 + 22 newlines = 1150.
    old_lines.push_back(line + repeat('x', (i == 1 ? 50 : 49) - line.size()));
  }
  std::string old_summary;
  for (const auto& line : old_lines) old_summary += (old_summary.empty() ? "" : "\n") + line;
  ASSERT_EQ(old_summary.size(), 1150u);
  set_summary(thread, old_summary);

  append(EntryKind::UserMessage, repeat('n', 108));
  // Ten more entries push the long one out of the local window. The earlier appends find at most
  // ten entries and fold nothing, so just one line is added to the old summary.
  for (int i = 0; i < 10; ++i) append(EntryKind::UserMessage, "corto");
  const std::string new_line =
      "[" + created_at(entry_ids(thread).front()) + "][usuario] " + repeat('n', 108);
  // The time takes 19 characters, its brackets 2, "[usuario]" 9 and the blank 1: 31 + 108 = 139.
  ASSERT_EQ(new_line.size(), 139u);

  std::string expected;
  // Counting one newline per line, the new line costs 140 and each old one 50. Twenty-one old
  // lines bring the sum to 1190 and one more would make 1240, so L01 and L02 go and the list
  // starts at index 2.
  for (std::size_t i = 2; i < old_lines.size(); ++i) expected += old_lines[i] + "\n";
  expected += new_line;
  EXPECT_EQ(summary(thread), expected);
}

TEST_F(Compaction, MissingThreadRowIsAReadError) {
  auto result = compact_thread(db, "no-such-thread", 1200, 10);
  ASSERT_FALSE(result);
  // rfind with position 0 can match only at the start, so this checks the prefix of the message.
  EXPECT_EQ(result.error().rfind("DB read: ", 0), 0u) << result.error();
}

TEST_F(Compaction, FreshDatabaseGivesAnEmptyContextOfANewThread) {
  // The setting names a thread that has no row. Building the context must replace it and store the
  // new id, which active() then finds.
  ASSERT_TRUE(set_setting(db, kActiveThreadSetting, "stale-id"));
  const MemoryContext built = context();
  EXPECT_NE(built.thread_id, "stale-id");
  EXPECT_EQ(built.thread_id, active());
  EXPECT_EQ(built.summary_text, "");
  EXPECT_TRUE(built.recent_messages.empty());
  EXPECT_FALSE(built.tool_context);
  EXPECT_FALSE(built.prior_event);
}

TEST_F(Compaction, ContextHoldsTheNewestWindowOfMessagesOldestFirst) {
  for (int i = 1; i <= 13; ++i) {
    append(i % 2 ? EntryKind::UserMessage : EntryKind::AssistantMessage, "m" + std::to_string(i));
    // The events in between take up places in the folding window but not among the recent
    // messages.
    append(EntryKind::AssistantEvent, "e" + std::to_string(i));
  }
  const MemoryContext built = context();
  ASSERT_EQ(built.recent_messages.size(), 10u);
  // The newest ten of thirteen messages are m4 to m13; even numbers were written by the assistant.
  EXPECT_EQ(built.recent_messages.front(), (std::pair<std::string, std::string>{"assistant", "m4"}));
  EXPECT_EQ(built.recent_messages.back(), (std::pair<std::string, std::string>{"user", "m13"}));
  EXPECT_NE(built.summary_text.find("][usuario] m1"), std::string::npos);
  // The cloud window has room for all thirteen. Of the 26 entries the oldest 16 are already
  // folded, so recent messages are chosen without regard to the mark and can repeat what the
  // summary holds.
  EXPECT_EQ(context(true).recent_messages.size(), 13u);
}

TEST_F(Compaction, ToolContextForms) {
  Json three = Json::array();
  for (int i = 1; i <= 3; ++i) {
    three.push_back({{"path", "/r/f" + std::to_string(i)}, {"filename", "f" + std::to_string(i)},
                     {"extension", ""}, {"size_bytes", 1}, {"modified_at", "x"},
                     {"mime_type", ""}, {"is_image", false}, {"is_document", false},
                     {"exif_datetime", nullptr}});
  }
  Json big = Json::object();
  big["k"] = repeat('z', 2000);
  // Written out by hand as the compact form of the object, 2008 characters long, so that the cut
  // below can be taken from it.
  const std::string big_json = R"({"k":")" + repeat('z', 2000) + "\"}";
  struct Case {
    std::string name;
    // nullopt is bound as SQL NULL.
    std::optional<std::string> payload;  // stored text
    std::string expected;
  };
  // Without a payload that parses, the entry's content stands alone. Otherwise a heading names the
  // tool, or unknown_tool, and the content fills in for a missing message. A list from
  // search_files becomes one line per file; other data is written as JSON with sorted keys, cut to
  // 1399 characters plus an ellipsis. An empty list or null adds nothing.
  const Case cases[] = {
      {"no payload", std::nullopt, "contenido"},
      {"not JSON", "{roto", "contenido"},
      {"three results",
       Json{{"tool_name", "search_files"}, {"message", "Found 3"}, {"data", three}}.dump(),
       "Recent tool result [search_files]: Found 3\n- f1 (/r/f1)\n- f2 (/r/f2)\n- f3 (/r/f3)"},
      {"no results",
       Json{{"tool_name", "recent_files"}, {"message", "Nada"}, {"data", Json::array()}}.dump(),
       "Recent tool result [recent_files]: Nada"},
      {"object data without a name", Json{{"message", "ok"}, {"data", {{"b", 1}, {"a", 2}}}}.dump(),
       "Recent tool result [unknown_tool]: ok\n{\"a\":2,\"b\":1}"},
      {"long data", Json{{"tool_name", "get_sync_status"}, {"message", "ok"}, {"data", big}}.dump(),
       "Recent tool result [get_sync_status]: ok\n" + big_json.substr(0, 1399) + "\xE2\x80\xA6"},
      {"search data that is no list",
       Json{{"tool_name", "search_files"}, {"message", "raro"}, {"data", {{"x", 1}}}}.dump(),
       "Recent tool result [search_files]: raro\n{\"x\":1}"},
      {"no message, null data", Json{{"tool_name", "pause_sync"}, {"data", nullptr}}.dump(),
       "Recent tool result [pause_sync]: contenido"},
      {"JSON that is no object", "[1,2]", "Recent tool result [unknown_tool]: contenido"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(clear_thread(db));
    // An older result with a valid payload: if the newest one were not chosen, or were skipped for
    // its broken payload, this one would show.
    append(EntryKind::ToolResult, "antiguo", Json{{"tool_name", "old"}});
    const std::string thread = active();
    auto statement = Statement::prepare(
        db, "INSERT INTO assistant_entries (thread_id, source_channel, entry_kind, "
            "content_normalized, structured_payload) VALUES (?1, 'desktop', 'tool_result', "
            "'contenido', ?2)");
    ASSERT_TRUE(statement);
    ASSERT_TRUE(statement->bind_all(thread, c.payload));
    ASSERT_TRUE(statement->run());
    EXPECT_EQ(context().tool_context, std::optional<std::string>(c.expected)) << c.name;
  }
}

TEST_F(Compaction, PriorEventSkipsAProposal) {
  EXPECT_FALSE(context().prior_event);
  append(EntryKind::AssistantEvent, "evento viejo", Json{{"event_type", "action_cancelled"}});
  EXPECT_EQ(context().prior_event, std::optional<std::string>("evento viejo"));
  append(EntryKind::AssistantEvent, "propuesta", Json{{"event_type", "pending_action_proposed"}});
  // Only the newest event is looked at: a proposal there gives no event at all, and the older one
  // does not step in.
  EXPECT_FALSE(context().prior_event);
  append(EntryKind::AssistantEvent, "La acción pendiente fue confirmada y ejecutada.",
         Json{{"event_type", "action_confirmed"}, {"action_id", "a"}, {"files_affected", 2}});
  EXPECT_EQ(context().prior_event,
            std::optional<std::string>("La acción pendiente fue confirmada y ejecutada."));
  // An event without a payload has no type to test, yet last_assistant_event still returns it.
  append(EntryKind::AssistantEvent, "sin payload");
  auto last = last_assistant_event(db, active());
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ(*last, std::optional<std::string>("sin payload"));
}

// Connections folding the same thread step by step at the same time:
// without one transaction per pass two of them read the same mark, fold the
// same entries, and the later update moves the mark back over what the
// other one folded.
TEST_F(Compaction, ConcurrentConnectionsFoldEveryEntryOnce) {
  const std::string thread = active();
  constexpr int kEntries = 600;
  constexpr int kConnections = 4;
  std::string values;
  for (int i = 0; i < kEntries; ++i) {
    values += (i ? "," : "") + std::string("('") + thread + "', 'desktop', 'user_message', 'e" +
              std::to_string(i) + "')";
  }
  // One plain INSERT plants all the entries, so no pass has folded anything before the threads
  // start.
  sql("INSERT INTO assistant_entries (thread_id, source_channel, entry_kind, content_normalized) "
      "VALUES " + values);
  std::vector<Database> connections;
  for (int i = 0; i < kConnections; ++i) {
    auto opened = open_database(db_path());
    ASSERT_TRUE(opened) << opened.error();
    connections.push_back(std::move(*opened));
  }

  // Holds every thread until all have arrived, so that their passes overlap.
  std::latch start(kConnections);
  std::vector<std::string> errors(kConnections);
  // Each thread writes only its own slot of these vectors, so they need no lock; they are read
  // after the joins.
  std::vector<int> rewinds(kConnections, 0);
  std::vector<std::thread> threads;
  for (int i = 0; i < kConnections; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      std::int64_t highest = 0;
      // Every step shrinks the window by one and so offers one more entry: at 600 none, at 599 the
      // oldest, at 0 all. The budget is far above the roughly 36 characters each of the 600 lines
      // takes, so a missing entry cannot be blamed on trimming.
      for (int window = kEntries; window >= 0; --window) {
        auto r = compact_thread(connections[i], thread, 10'000'000, window);
        if (!r) errors[i] = r.error();
        auto state = read_thread_summary_state(connections[i], thread);
        if (!state) errors[i] = state.error();
        // The mark may stand still or be moved on by another connection, but it must not fall
        // below a value this thread has already read.
        if (state && state->last_compacted_entry_id < highest) ++rewinds[i];
        if (state) highest = std::max(highest, state->last_compacted_entry_id);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kConnections; ++i) {
    EXPECT_EQ(errors[i], "") << i;
    EXPECT_EQ(rewinds[i], 0) << i;
  }

  std::map<std::string, int> seen;
  const std::string text = summary(thread);
  std::size_t pos = 0;
  // The last line has no newline: its end is set to the text's size, and pos then passes the size
  // and ends the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(pos, nl - pos);
    // The time in the brackets also holds a blank, so the content is what follows the last one:
    // "e7" for entry 7.
    seen[line.substr(line.rfind(' ') + 1)]++;
    pos = nl + 1;
  }
  // The right number of distinct contents shows that none was lost; the counts below show that
  // none was folded twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kEntries));
  for (const auto& [content, count] : seen) EXPECT_EQ(count, 1) << content;
  EXPECT_EQ(mark(thread), entry_ids(thread).back());
}

TEST_F(Compaction, TwoConnectionsAgreeOnOneNewThread) {
  auto second = open_database(db_path());
  ASSERT_TRUE(second) << second.error();
  for (int round = 0; round < 20; ++round) {
    // Each round starts with neither a thread nor a stored id, so both connections find nothing
    // and want to create one.
    sql("DELETE FROM app_settings; DELETE FROM assistant_threads;");
    std::latch start(2);
    Result<std::string> got_a, got_b;
    std::thread a([&] { start.arrive_and_wait(); got_a = active_thread_id(db); });
    std::thread b([&] { start.arrive_and_wait(); got_b = active_thread_id(*second); });
    a.join();
    b.join();
    ASSERT_TRUE(got_a && got_b);
    EXPECT_EQ(*got_a, *got_b) << round;
    // Equal ids are not enough: a second row left by the slower connection would show here as 2.
    EXPECT_EQ(query_rows(db, "SELECT COUNT(*) FROM assistant_threads"),
              std::vector<std::string>{"1"})
        << round;
  }
}

}  // namespace
}  // namespace vk::test
