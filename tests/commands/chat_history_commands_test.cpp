/*
 * These tests drive the chat history commands through the dispatcher and check three places they
 * touch: the JSON answer, the setting that names the active thread, and the engine's table of
 * pending actions. The fixture adds an AI engine over the same database as the commands, so
 * entries written straight to storage show up in the answers. Reading the history makes and stores
 * a thread when there is no usable one, starting a new chat switches to another thread, and
 * clearing keeps the thread but drops its entries. The last tests break the engine or the tables
 * to see what stays untouched.
 */
#include "commands/chat_history_commands.h"

#include <regex>

#include "ai_engine/engine.h"
#include "ai_engine/memory/memory.h"
#include "command_fixture.h"
#include "storage/settings.h"

namespace vk {
namespace {

using testing_support::CommandFixture;

// The 4 opening the third group and the 8, 9, a or b opening the fourth are the marks of a random
// (version 4) UUID. Group 1 captures the id, and regex_match needs the whole text to fit, so an
// additional key or a single entry makes it fail.
const std::regex kEmptyState(
    R"re(\{"thread_id":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})","entries":\[\]\})re");

class ChatHistoryCommands : public CommandFixture {
 protected:
  void SetUp() override {
    CommandFixture::SetUp();
    // The base SetUp has to run first, because it creates state_ and opens the database that the
    // engine shares.
    engine_ = make_ai_engine(state_->db);
    dispatcher_.managed.manage(engine_);
  }
  // A proposal waiting in the engine's table, as any channel leaves one.
  void propose(const std::string& id) {
    std::lock_guard lock(engine_->pending_actions->mutex);
    PendingAction action;
    action.id = id;
    action.description = "mover";
    engine_->pending_actions->actions[id] = action;
  }
  std::size_t pending() {
    std::lock_guard lock(engine_->pending_actions->mutex);
    return engine_->pending_actions->actions.size();
  }
  // The thread id of an answer that must be an empty thread state.
  std::string empty_thread(const Answer& answer) {
    // EXPECT is used because gtest's ASSERT macros need a function returning void. After a failure
    // the text is empty, nothing matches, and the caller gets an empty id.
    EXPECT_TRUE(answer) << answer.error();
    std::smatch match;
    const std::string text = answer.value_or("");
    EXPECT_TRUE(std::regex_match(text, match, kEmptyState)) << text;
    return match.size() > 1 ? match[1].str() : "";
  }
  std::string active_setting() {
    auto value = get_setting(db(), kActiveThreadSetting);
    return value && *value ? **value : "<none>";
  }
  void append(EntryKind kind, const std::string& text, const std::optional<Json>& payload = {}) {
    // A failed ASSERT here leaves this helper and marks the test as failed, but the test body goes
    // on.
    ASSERT_TRUE(append_entry(db(), kChannelDesktop, kind, text, payload, false));
  }
  std::string archived(const std::string& thread) {
    auto statement =
        Statement::prepare(db(), "SELECT archived FROM assistant_threads WHERE thread_id = ?1");
    EXPECT_TRUE(statement && statement->bind_all(thread) && statement->step());
    // A failed column read becomes "-1", which matches neither "0" nor "1" in the tests.
    return std::to_string(statement->column_int64(0).value_or(-1));
  }
  AIEnginePtr engine_;
};

TEST_F(ChatHistoryCommands, FreshDatabaseGivesAnEmptyThreadAndStoresIt) {
  const std::string thread = empty_thread(call("get_ai_chat_history"));
  EXPECT_EQ(active_setting(), thread);
  // The second call must return the same id, which shows that the first one was stored and not
  // made up for a single answer.
  EXPECT_EQ(empty_thread(call("get_ai_chat_history")), thread);
}

TEST_F(ChatHistoryCommands, VanishedThreadIsReplaced) {
  // "gone" names no thread in the table, so the setting is present but points at nothing. The
  // command has to pick a new thread and overwrite the setting too.
  ASSERT_TRUE(set_setting(db(), kActiveThreadSetting, "gone"));
  const std::string thread = empty_thread(call("get_ai_chat_history"));
  EXPECT_NE(thread, "gone");
  EXPECT_EQ(active_setting(), thread);
}

TEST_F(ChatHistoryCommands, EntriesInTheirDeclaredKeyOrder) {
  // The spaces and the line ending are there to be trimmed: the answer below holds "hola".
  append(EntryKind::UserMessage, "  hola \r\n");
  // The payload lists tokens first, while the answer must give affected_files, file_count, tokens,
  // duration_ms.
  append(EntryKind::AssistantMessage, "adiós",
         Json{{"tokens", 12}, {"duration_ms", 345}, {"affected_files", {"/a"}}, {"file_count", 1}});
  append(EntryKind::ToolResult, "no se lista");
  auto answer = call("get_ai_chat_history");
  ASSERT_TRUE(answer) << answer.error();
  const Json state = Json::parse(*answer);
  // Three entries went in and two come out, as the tool result is left out of the list.
  ASSERT_EQ(state["entries"].size(), 2u);
  const std::string created = state["entries"][0]["created_at"];
  const std::int64_t first = state["entries"][0]["id"];
  const std::string thread = state["thread_id"];
  // The raw text is compared because a parsed document would no longer show the key order. Ids and
  // times can't be known beforehand, so they are taken from the parsed answer; the second id is
  // the first plus one, as the two rows were inserted back to back.
  EXPECT_EQ(*answer,
            fmt::format(R"({{"thread_id":"{}","entries":[)"
                        R"({{"id":{},"role":"user","content":"hola","created_at":"{}",)"
                        R"("source_channel":"desktop","search_results":null,)"
                        R"("affected_files":null,"file_count":null,"tokens":null,"duration_ms":null}},)"
                        R"({{"id":{},"role":"assistant","content":"adiós","created_at":"{}",)"
                        R"("source_channel":"desktop","search_results":null,)"
                        R"("affected_files":["/a"],"file_count":1,"tokens":12,"duration_ms":345}}]}})",
                        thread, first, created, first + 1, state["entries"][1]["created_at"].get<std::string>()));
}

TEST_F(ChatHistoryCommands, PayloadThatIsNotJsonListsWithNulls) {
  append(EntryKind::UserMessage, "hola");
  // The unquoted key and the missing brace make this invalid JSON. The UPDATE has no WHERE, which
  // is fine with one row in the table.
  ASSERT_TRUE(exec(db(), "UPDATE assistant_entries SET structured_payload = '{tokens: 3'"));
  auto answer = call("get_ai_chat_history");
  ASSERT_TRUE(answer) << answer.error();
  const Json entry = Json::parse(*answer)["entries"][0];
  for (const char* key : {"search_results", "affected_files", "file_count", "tokens", "duration_ms"}) {
    EXPECT_TRUE(entry[key].is_null()) << key;
  }
  EXPECT_EQ(entry["content"], "hola");
}

TEST_F(ChatHistoryCommands, HistoryHoldsTheNewest200) {
  // With m0 to m249 stored, the newest 200 start at 250 - 200 = 50, so the list runs from m50 to
  // m249, oldest first. User and assistant messages alternate, so both kinds count towards the
  // limit.
  for (int i = 0; i < 250; ++i) {
    append(i % 2 ? EntryKind::AssistantMessage : EntryKind::UserMessage, "m" + std::to_string(i));
  }
  auto answer = call("get_ai_chat_history");
  ASSERT_TRUE(answer) << answer.error();
  const Json entries = Json::parse(*answer)["entries"];
  ASSERT_EQ(entries.size(), 200u);
  EXPECT_EQ(entries.front()["content"], "m50");
  EXPECT_EQ(entries.back()["content"], "m249");
}

TEST_F(ChatHistoryCommands, NewChatArchivesOnlyAThreadWithEntries) {
  const std::string empty = empty_thread(call("get_ai_chat_history"));
  const std::string second = empty_thread(call("start_new_ai_chat"));
  EXPECT_NE(second, empty);
  // The first thread held no entries, so it is replaced as the active one without being marked
  // archived.
  EXPECT_EQ(archived(empty), "0");
  EXPECT_EQ(active_setting(), second);

  append(EntryKind::UserMessage, "algo");
  const std::string third = empty_thread(call("start_new_ai_chat"));
  EXPECT_NE(third, second);
  EXPECT_EQ(archived(second), "1");
  EXPECT_EQ(empty_thread(call("get_ai_chat_history")), third);
}

TEST_F(ChatHistoryCommands, ClearKeepsTheThread) {
  append(EntryKind::UserMessage, "hola");
  // No command has run yet: the append itself made the thread and stored it as active.
  const std::string thread = active_setting();
  auto answer = call("clear_ai_chat_history");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "null");
  EXPECT_EQ(empty_thread(call("get_ai_chat_history")), thread);
}

TEST_F(ChatHistoryCommands, NewOrClearedChatEndsEveryPendingAction) {
  for (const char* name : {"start_new_ai_chat", "clear_ai_chat_history"}) {
    // Two proposals show that the whole table is emptied, not just one action.
    propose("a1");
    propose("a2");
    auto answer = call(name);
    ASSERT_TRUE(answer) << name << ": " << answer.error();
    EXPECT_EQ(pending(), 0u) << name;
  }
}

TEST_F(ChatHistoryCommands, FailedRotationKeepsThePendingActions) {
  empty_thread(call("get_ai_chat_history"));
  // The earlier call left an active thread, so what fails here is the database work of the
  // rotation. The proposal must survive, which means the actions may be ended only once the
  // database part has succeeded.
  ASSERT_TRUE(exec(db(), "DROP TABLE assistant_entries; DROP TABLE assistant_threads"));
  propose("a1");
  auto answer = call("start_new_ai_chat");
  ASSERT_FALSE(answer);
  // rfind with position 0 looks at the start of the text only, so this is a prefix test.
  EXPECT_EQ(answer.error().rfind("DB write: ", 0), 0u) << answer.error();
  EXPECT_EQ(pending(), 1u);
}

TEST_F(ChatHistoryCommands, WithoutTheEngineNothingChanges) {
  // This dispatcher shares the runtime and the database state with the fixture's own but has no
  // engine managed.
  Dispatcher bare;
  bare.runtime = dispatcher_.runtime;
  bare.managed.manage(state_);
  register_all_commands(bare.table);
  // With an entry in it, the thread is one that a new chat would archive, so the "0" at the end
  // shows that the command stopped before writing.
  append(EntryKind::UserMessage, "hola");
  const std::string thread = active_setting();
  for (const char* name : {"start_new_ai_chat", "clear_ai_chat_history"}) {
    auto answer = invoke_and_wait(bare, name, Json::object());
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error(), "Servicio no disponible: AIEngine");
  }
  EXPECT_EQ(active_setting(), thread);
  EXPECT_EQ(archived(thread), "0");
}

TEST_F(ChatHistoryCommands, DatabaseFailuresAreTheMemoryErrors) {
  // The threads table stays, so the failure comes from the entries alone.
  ASSERT_TRUE(exec(db(), "DROP TABLE assistant_entries"));
  for (const char* name : {"get_ai_chat_history", "clear_ai_chat_history"}) {
    auto answer = call(name);
    ASSERT_FALSE(answer) << name;
    EXPECT_EQ(answer.error().rfind("DB ", 0), 0u) << answer.error();
  }
}

}  // namespace
}  // namespace vk
