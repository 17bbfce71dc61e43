// Reading the model's tool calls, broken JSON included, and the log events
// that say which road a reading took.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ai_engine/prompt_builder/prompt_builder.h"
#include "crypto/log_capture.h"
#include "lib/logging.h"

namespace vk {
namespace {

// Feeds model replies to extract_tool_call and its helpers and checks both the call found and what
// was logged on the way. The readings go from strict to loose: the JSON as it stands, then with
// its closing braces evened out, then the name alone with empty params, and finally no call. The
// log tells them apart, so this environment turns on debug output before the tests run; without it
// the DEBUG events would be missing. extract pairs a call with its log, and shown flattens the
// call to a string that the tables can compare.
class DebugLogging : public testing::Environment {
 public:
  void SetUp() override { install_logging("debug", {}); }
};
// Registered while globals are initialised, so before the tests start. GoogleTest takes ownership
// of the object, so nothing here deletes it; the variable exists only to make the call.
[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new DebugLogging);

struct Reading {
  std::optional<ToolCall> call;
  std::string log;
};

Reading extract(const std::string& reply) {
  // The capture has to exist before the call is made, and its text is read while it is still
  // alive.
  test::LogCapture capture;
  auto call = extract_tool_call(reply);
  return {std::move(call), capture.text()};
}

// The params are dumped as compact JSON, so null params show as "null" and stay distinct from an
// empty object, "{}".
std::string shown(const std::optional<ToolCall>& call) {
  return call ? call->name + " " + call->params.dump() : "none";
}

constexpr const char* kRepaired = "DEBUG zadurivud_ivo::ai_engine::prompt_builder: Tool call parseado tras reparar JSON: ";
constexpr const char* kNameOnly =
    "WARN zadurivud_ivo::ai_engine::prompt_builder: Tool call con JSON roto, usando params vacíos "
    "para: ";
constexpr const char* kNone =
    "DEBUG zadurivud_ivo::ai_engine::prompt_builder: No se detectó tool_call en la respuesta del "
    "modelo (primeros 200 chars): ";

TEST(ExtractToolCall, ReadingsAsATable) {
  struct Case {
    const char* name;
    std::string reply;
    std::string call;
    std::string logged;  // a piece of the one event, or "" for none
  };
  // A missing brace is found by counting: {"name":"get_sync_status","params":{} opens two and
  // closes one, so one is added and the text parses. Doubled braces balance, four against four in
  // the copied example, so counting cannot help and only the name survives. Null arguments are
  // kept when the JSON is whole, but with a brace missing null and 5 both end as {}. Without tags,
  // only a reply that starts with doubled braces is read. In a name, letters and digits of any
  // script pass, while a hyphen or a space does not.
  const Case cases[] = {
      {"strict", R"(<tool_call>{"name":"get_sync_status","params":{}}</tool_call>)",
       "get_sync_status {}", ""},
      {"arguments renamed",
       R"(Claro. <tool_call> {"name": "recent_files", "arguments": {"hours": 48}} </tool_call> fin)",
       R"(recent_files {"hours":48})", ""},
      {"params read strictly win over arguments",
       R"(<tool_call>{"name":"x","params":1,"arguments":{"a":true}}</tool_call>)", "x 1", ""},
      {"a brace missing", R"(<tool_call>{"name":"get_sync_status","params":{}</tool_call>)",
       "get_sync_status {}",
       std::string(kRepaired) + R"({"name":"get_sync_status","params":{}})"},
      {"a brace too many", R"(<tool_call>{"name":"get_sync_status","params":{}}}</tool_call>)",
       "get_sync_status {}",
       std::string(kRepaired) + R"({"name":"get_sync_status","params":{}})"},
      // The brace inside the string balances the count: nothing is repaired.
      {"braces inside strings count too",
       R"(<tool_call>{"name":"search_files","params":{"keywords":"a}b"}</tool_call>)",
       "search_files {}", std::string(kNameOnly) + "search_files"},
      {"no params", R"(<tool_call>{"name": "get_sync_status"}</tool_call>)", "get_sync_status {}",
       std::string(kNameOnly) + "get_sync_status"},
      {"arguments null", R"(<tool_call>{"name":"move_files","arguments":null}</tool_call>)",
       "move_files null", ""},
      {"arguments null, brace missing",
       R"(<tool_call>{"name":"move_files","arguments":null</tool_call>)", "move_files {}",
       std::string(kNameOnly) + "move_files"},
      {"arguments as a number, brace missing",
       R"(<tool_call>{"name":"recent_files","arguments": 5</tool_call>)", "recent_files {}",
       kNameOnly},
      {"copied example with doubled braces",
       R"(<tool_call>{{"name": "search_files", "arguments": {{"keywords": "factura"}}}}</tool_call>)",
       "search_files {}", std::string(kNameOnly) + "search_files"},
      {"doubled braces without tags",
       R"({{"name": "search_files", "arguments": {{"keywords": "x"}}}})", "search_files {}",
       kNameOnly},
      {"doubled braces and a blank", R"(  {{ "name": "get_index_status" }} )",
       "get_index_status {}", kNameOnly},
      {"single brace without tags", R"({"name":"pause_sync","params":{}})", "none", kNone},
      {"tool tags", R"(<tool>{"name":"pause_sync","params":{}}</tool>)", "pause_sync {}", ""},
      {"unclosed block", R"(<tool_call>{"name":"pause_sync","params":{}})", "none", kNone},
      {"a broken block skips the tool tags",
       R"(<tool_call>nada</tool_call><tool>{"name":"pause_sync","params":{}}</tool>)", "none",
       kNone},
      {"only the first block", R"(<tool_call>{"name":"a","params":{}}</tool_call><tool_call>{"name":"b","params":{}}</tool_call>)",
       "a {}", ""},
      {"hyphenated name", R"(<tool_call>{"name": "get-sync", "x"</tool_call>)", "none", kNone},
      {"spaced name", R"(<tool_call>{"name": "get sync", "x"</tool_call>)", "none", kNone},
      {"any script in the name", R"(<tool_call>{"name": "buscar_año٣", "x"</tool_call>)",
       "buscar_año٣ {}", kNameOnly},
      {"plain text", "Hola, ¿en qué te ayudo?", "none",
       std::string(kNone) + "Hola, ¿en qué te ayudo?"},
  };
  for (const Case& c : cases) {
    const Reading r = extract(c.reply);
    EXPECT_EQ(shown(r.call), c.call) << c.name;
    // The empty case needs its own check for silence: searching for "" succeeds in any text and
    // would prove nothing.
    if (c.logged.empty()) {
      EXPECT_EQ(r.log, "") << c.name;
    } else {
      EXPECT_NE(r.log.find(c.logged), std::string::npos) << c.name << "\n" << r.log;
    }
  }
}

TEST(ExtractToolCall, TheLoggedExcerptEndsOnACharacterBoundary) {
  // 199 ASCII bytes, then "é" across the 200-byte cut.
  const std::string reply = std::string(199, 'a') + "é tail";
  const Reading r = extract(reply);
  EXPECT_FALSE(r.call);
  // The "é" takes bytes 200 and 201, so a cut at 200 would split it and it is dropped whole. The
  // newline in the searched text proves that the excerpt stops right after the 199 letters.
  EXPECT_NE(r.log.find(std::string(kNone) + std::string(199, 'a') + "\n"), std::string::npos) << r.log;
}

TEST(TextBetweenTags, FirstOpeningAndTheFirstClosingAfterIt) {
  // The "</b>" before the first opening is passed over, and the blanks around the content are
  // trimmed.
  EXPECT_EQ(text_between_tags("x</b><b> uno </b><b>dos</b>", "<b>", "</b>"), "uno");
  EXPECT_EQ(text_between_tags("<b>uno", "<b>", "</b>"), std::nullopt);
  EXPECT_EQ(text_between_tags("uno</b>", "<b>", "</b>"), std::nullopt);
  // The ideographic space is trimmed as well. An empty block gives "", which is not the same as
  // the nullopt of a missing tag.
  EXPECT_EQ(text_between_tags("<b>\u3000</b>", "<b>", "</b>"), "");
}

TEST(StripToolCall, RemovesCallBlocksOnly) {
  // An unclosed block is cut through to the end of the reply. Blanks are trimmed only at the outer
  // ends, so the two around a removed block both stay. The <tool> form is left in the text, though
  // extract_tool_call reads it.
  const std::pair<const char*, const char*> cases[] = {
      {"Hola <tool_call></tool_call> adiós", "Hola  adiós"},
      {" a<tool_call>x</tool_call>b<tool_call>y</tool_call>c ", "abc"},
      {"antes <tool_call>{\"name\":\"x\"", "antes"},
      {"<tool>{}</tool> {\"name\":\"x\"}", "<tool>{}</tool> {\"name\":\"x\"}"},
      {"</tool_call> solo", "</tool_call> solo"},
  };
  for (const auto& [reply, expected] : cases) EXPECT_EQ(strip_tool_call(reply), expected) << reply;
}

TEST(ToolCallFromText, StrictThenArgumentsThenNothing) {
  using prompt_builder::tool_call_from_text;
  // params may be any JSON value, and other keys are ignored.
  EXPECT_EQ(shown(tool_call_from_text(R"({"name":"a","params":[1],"other":2})")), "a [1]");
  EXPECT_EQ(shown(tool_call_from_text(R"({"name":"a","arguments":"x"})")), R"(a "x")");
  // This step does no repair and no search for a name: {"name":"a"} gives nothing here, while
  // extract_tool_call still gets a call from such a text.
  for (const char* text : {R"({"name":"a"})", R"({"name":5,"arguments":{}})", R"([1])", "nada", ""})
    EXPECT_EQ(shown(tool_call_from_text(text)), "none") << text;
}

}  // namespace
}  // namespace vk
