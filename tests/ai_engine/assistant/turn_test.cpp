// One assistant turn on a real database with a scripted generator.
#include <gtest/gtest.h>

#include <deque>
#include <limits>

#include "ai_engine/assistant/assistant.h"
#include "ai_engine/memory/memory.h"
#include "storage/db_fixture.h"

namespace vk::test {
namespace {

// Runs whole assistant turns on a prepared database, with scripted replies in place of a model.
// Each generation takes the next queued reply and leaves its prompt and parameters behind for the
// test to read. A plain answer uses one reply; a reply with a tool call uses two, because the turn
// generates again once the tool has been dealt with. The tests then compare the response, the rows
// of assistant_entries and the engine's pending table. The last test needs none of this and checks
// only how the system state text is joined.
struct Scripted {
  std::deque<Result<GenerationOutput>> replies;
  std::vector<std::string> prompts;
  std::vector<GenerationParams> params;
  // The returned function keeps a pointer to this object, so the script must outlive it and stay
  // in place. The prompt is copied because the view may not outlast the call.
  TurnGenerator generator() {
    return [this](std::string_view prompt, const GenerationParams& p) -> Result<GenerationOutput> {
      prompts.emplace_back(prompt);
      params.push_back(p);
      // One generation more than the test queued becomes an ordinary error of the turn, rather
      // than a read from an empty deque.
      if (replies.empty()) return fail("no more replies");
      // The reply is moved out before pop_front destroys the element it came from.
      auto next = std::move(replies.front());
      replies.pop_front();
      return next;
    };
  }
};

Result<GenerationOutput> reply(std::string text, std::uint32_t tokens, std::uint64_t ms) {
  return GenerationOutput{std::move(text), tokens, ms};
}

class TurnTest : public PreparedDbTest {
 protected:
  // The base class has to open the database first. Its handle is then moved into the shared one,
  // so from here on the tests and the engine reach the database through shared.
  void SetUp() override {
    PreparedDbTest::SetUp();
    shared = make_shared_db(std::move(db));
    engine = make_ai_engine(shared);
  }
  Result<AssistantResponse> turn(std::string_view message, std::string_view channel = "desktop") {
    return run_assistant_turn(*engine, *shared, message, "Active transfers: 0", channel,
                              script.generator());
  }
  // kind|content|payload|channel of every entry, oldest first.
  std::vector<std::string> entries() {
    return with_db(*shared, [](Database& conn) {
      return query_rows(conn,
                        "SELECT entry_kind, content_normalized, structured_payload, source_channel "
                        "FROM assistant_entries ORDER BY id");
    });
  }
  std::size_t pending() {
    // The table carries its own mutex, which is held here while its size is read.
    std::lock_guard lock(engine->pending_actions->mutex);
    return engine->pending_actions->actions.size();
  }

  SharedDbPtr shared;
  AIEnginePtr engine;
  Scripted script;
};

TEST_F(TurnTest, AReplyWithoutACallIsStrippedAndRecorded) {
  // The empty call pair is cut out and the outer spaces are trimmed, leaving "Hola qué tal". It
  // doesn't count as a call, so no second generation follows.
  script.replies.push_back(reply("  Hola <tool_call></tool_call>qué tal  ", 5, 40));
  auto response = turn("hola");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(
      write_assistant_response(*response),
      R"({"message":"Hola qué tal","requires_confirmation":false,"pending_action_id":null,)"
      R"("search_results":null,"affected_files":null,"file_count":0,"tokens":5,"duration_ms":40})");
  ASSERT_EQ(script.params.size(), 1u);
  EXPECT_EQ(script.params[0].max_tokens, 512u);
  EXPECT_FLOAT_EQ(script.params[0].temperature, 0.7f);
  EXPECT_FLOAT_EQ(script.params[0].top_p, 0.9f);
  EXPECT_NE(script.prompts[0].find("System state: Active transfers: 0"), std::string::npos);
  // The payload's keys are stored in alphabetical order, duration_ms before tokens, unlike in the
  // response's own JSON above.
  const std::vector<std::string> expected = {
      "user_message|hola|NULL|desktop",
      R"(assistant_message|Hola qué tal|{"duration_ms":40,"tokens":5}|desktop)"};
  EXPECT_EQ(entries(), expected);

  // The next turn sees the first in its history, and its own message once.
  script.replies.push_back(reply("bien", 1, 1));
  ASSERT_TRUE(turn("segunda").has_value());
  const std::string& second = script.prompts[1];
  EXPECT_NE(second.find("<|im_start|>user\nhola"), std::string::npos);
  // Equal first and last positions rule out a second copy, such as one from the history beside the
  // new message itself.
  EXPECT_EQ(second.find("segunda"), second.rfind("segunda"));
}

TEST_F(TurnTest, ADeleteUnderConfirmationIsOnlyProposed) {
  // A value other than the 512 seen with the untouched config shows that both generations take
  // their limit from it.
  engine->config->value.max_tokens = 2048;
  script.replies.push_back(reply(
      R"(Claro. <tool_call>{"name": "delete_files", "arguments": {"paths": "/x/a.txt, /x/b.txt"}}</tool_call>)",
      3, 10));
  // The follow-up holds a call of its own, to show that a turn doesn't run calls from its second
  // reply.
  script.replies.push_back(
      reply("  Pulsa Confirmar <tool_call>{\"name\":\"pause_sync\"}</tool_call>", 4, 20));
  auto response = turn("borra a y b");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->message, "  Pulsa Confirmar <tool_call>{\"name\":\"pause_sync\"}</tool_call>")
      << "the follow-up reply comes back exactly as generated, its call not run";
  EXPECT_TRUE(response->requires_confirmation);
  ASSERT_TRUE(response->pending_action_id.has_value());
  // The argument is split at the comma and the space after it is dropped, giving two paths and a
  // file_count of 2.
  EXPECT_EQ(response->affected_files, (std::vector<std::string>{"/x/a.txt", "/x/b.txt"}));
  EXPECT_EQ(response->file_count, 2u);
  // Tokens and time cover both generations: 3 + 4 = 7 tokens and 10 + 20 = 30 ms.
  EXPECT_EQ(response->tokens, 7u);
  EXPECT_EQ(response->duration_ms, 30u);
  ASSERT_EQ(script.params.size(), 2u);
  EXPECT_EQ(script.params[0].max_tokens, 2048u);
  EXPECT_EQ(script.params[1].max_tokens, 2048u);
  EXPECT_NE(script.prompts[1].find("PENDING user confirmation"), std::string::npos);
  EXPECT_EQ(pending(), 1u);

  const std::string id = *response->pending_action_id;
  const auto rows = entries();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0], "user_message|borra a y b|NULL|desktop");
  EXPECT_TRUE(rows[1].starts_with("tool_result|PENDING — NOT YET EXECUTED.")) << rows[1];
  EXPECT_NE(rows[1].find(R"("tool_name":"delete_files")"), std::string::npos) << rows[1];
  // The event row carries the same action id as the response, which ties the stored conversation
  // to the entry in the pending table.
  EXPECT_EQ(rows[2],
            "assistant_event|La IA propuso una acción pendiente de confirmación del "
            "usuario.|{\"action_id\":\"" +
                id +
                "\",\"affected_files\":[\"/x/a.txt\",\"/x/b.txt\"],\"event_type\":"
                "\"pending_action_proposed\",\"file_count\":2}|desktop");
  // The stored text loses its two leading spaces while the response keeps them; the call stays in
  // both.
  EXPECT_EQ(rows[3],
            "assistant_message|Pulsa Confirmar <tool_call>{\"name\":\"pause_sync\"}</tool_call>|"
            "{\"affected_files\":[\"/x/a.txt\",\"/x/b.txt\"],\"duration_ms\":30,"
            "\"file_count\":2,\"search_results\":null,\"tokens\":7}|desktop");
}

TEST_F(TurnTest, TheTwoGenerationsCountsAddUpAndStopAtTheirLargestValue) {
  constexpr std::uint32_t kMaxTokens = std::numeric_limits<std::uint32_t>::max();
  constexpr std::uint64_t kMaxMs = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint32_t first_tokens, second_tokens, tokens;
    std::uint64_t first_ms, second_ms, ms;
  };
  // Plain unsigned addition would wrap: 5 plus the largest 32-bit value would give 4 tokens. The
  // rows go past the limit and also land exactly on it, as with the largest value less one, plus
  // 1, and tokens and milliseconds are limited separately.
  const Case cases[] = {
      {5, 2, 7, 40, 2, 42},
      {5, kMaxTokens, kMaxTokens, 1, kMaxMs, kMaxMs},
      {kMaxTokens, kMaxTokens, kMaxTokens, kMaxMs - 1, 1, kMaxMs},
      {kMaxTokens - 1, 1, kMaxTokens, 0, 0, 0},
  };
  for (const Case& c : cases) {
    // This call proposes nothing, but it still leads to a second generation, which gives the turn
    // two counts to add.
    script.replies.push_back(
        reply(R"(<tool_call>{"name":"get_index_status","arguments":{}}</tool_call>)",
              c.first_tokens, c.first_ms));
    script.replies.push_back(reply("Nada.", c.second_tokens, c.second_ms));
    auto response = turn("¿cuántos archivos?");
    ASSERT_TRUE(response.has_value()) << response.error();
    EXPECT_EQ(response->tokens, c.tokens) << c.first_tokens << " + " << c.second_tokens;
    EXPECT_EQ(response->duration_ms, c.ms) << c.first_ms << " + " << c.second_ms;
    // The cases share one database and its rows pile up, so only the newest one belongs to this
    // case.
    const auto rows = entries();
    EXPECT_NE(rows.back().find("\"tokens\":" + std::to_string(c.tokens)), std::string::npos)
        << rows.back();
  }
}

TEST_F(TurnTest, FailedGenerationsKeepWhatWasWritten) {
  script.replies.push_back(fail("AI_PROVIDER_UNAUTHORIZED"));
  auto first = turn("uno");
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "AI_PROVIDER_UNAUTHORIZED");
  // The user's message stays recorded although the first generation failed and no answer exists.
  EXPECT_EQ(entries(), (std::vector<std::string>{"user_message|uno|NULL|desktop"}));

  script.replies.push_back(reply(
      R"(<tool_call>{"name":"delete_files","arguments":{"paths":"/x/a"}}</tool_call>)", 1, 1));
  script.replies.push_back(fail("Modelo IA no instalado."));
  auto second = turn("dos");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error(), "Modelo IA no instalado.");
  const auto rows = entries();
  // The rows are the two user messages and the tool result. The event row of a proposal is
  // missing, since the turn ended at the failed follow-up before writing it.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_TRUE(rows[2].starts_with("tool_result|")) << rows[2];
  EXPECT_EQ(pending(), 1u) << "the proposed action stays";
}

TEST_F(TurnTest, AnActionRunAtOnceIsNoProposal) {
  // Without confirmation the delete runs inside the turn, so the response has no action id to
  // offer and the table stays empty.
  engine->config->value.require_confirmation = false;
  script.replies.push_back(
      reply(R"(<tool_call>{"name":"delete_files","arguments":{"paths":""}}</tool_call>)", 1, 1));
  script.replies.push_back(reply("Hecho.", 1, 1));
  auto response = turn("borra nada");
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_FALSE(response->requires_confirmation);
  EXPECT_FALSE(response->pending_action_id.has_value());
  EXPECT_FALSE(response->affected_files.has_value());
  EXPECT_EQ(response->file_count, 0u);
  EXPECT_EQ(pending(), 0u);
  const auto rows = entries();
  // A proposed delete leaves four rows; here the proposal event is absent, and the tool result
  // itself says that the action was executed.
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[1].find(R"("data":{"auto_executed":true,"files_affected":0})"), std::string::npos)
      << rows[1];
  EXPECT_TRUE(rows[2].starts_with("assistant_message|Hecho.|")) << rows[2];
}

TEST_F(TurnTest, TheExplorerCommandIsStoredAsWhatItDidOnTelegramOnly) {
  // The same reply goes through both channels. The response is the trimmed command each time, and
  // only the text stored for telegram differs.
  for (const char* channel : {"telegram", "desktop"}) {
    script.replies.push_back(reply("  /explore \n", 1, 1));
    auto response = turn("abre", channel);
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(response->message, "/explore");
  }
  const auto rows = entries();
  // Each turn adds a user row and an assistant row, so the answers are rows 1 and 3.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(
      rows[1],
      R"(assistant_message|Se abrió la navegación de archivos en Telegram.|{"duration_ms":1,"tokens":1}|telegram)");
  EXPECT_EQ(rows[3], R"(assistant_message|/explore|{"duration_ms":1,"tokens":1}|desktop)");
}

TEST(SystemState, PiecesAreJoinedWhenNotBlank) {
  struct Case {
    const char* context;
    const char* summary;
    std::optional<std::string> tool;
    std::optional<std::string> event;
    const char* expected;
  };
  // Each added piece is trimmed and brings its own blank line and heading, so the second result
  // starts with that blank line. A piece of spaces alone is left out together with its heading: in
  // the third row the summary and the event vanish and only the tool text remains, as "- a (b)".
  const Case cases[] = {
      {"ctx", "", std::nullopt, std::nullopt, "ctx"},
      {"", " resumen ", std::nullopt, std::nullopt, "\n\nConversation summary memory:\nresumen"},
      {"ctx", "  ", std::string(" - a (b) "), std::string("  "),
       "ctx\n\nRelevant prior tool context:\n- a (b)"},
      {"ctx", "s", std::string(""), std::string("evento"),
       "ctx\n\nConversation summary memory:\ns\n\nRelevant prior event:\nevento"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(build_system_state(c.context, c.summary, c.tool, c.event), c.expected);
  }
}

}  // namespace
}  // namespace vk::test
