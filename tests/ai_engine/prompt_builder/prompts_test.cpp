// The prompt bytes the model receives.
#include <gtest/gtest.h>

#include <string>

#include "ai_engine/prompt_builder/prompt_builder.h"

namespace vk {
namespace {

// Holds build_tool_prompt and build_followup_prompt to their exact bytes. The expected prompts are
// put together from shared pieces: kHead and kRules enclose the system state and the tool catalog,
// and kEnd, the three UTF-8 bytes of U+E000, closes each finished turn. Both prompts end in an
// assistant turn left open, which is where the model writes its reply. Since the comparisons are
// on whole strings, a changed space or newline in the builder fails them.
const std::string kEnd = "\xEE\x80\x80";
const std::string kHead =
    "/no_think\nYou are Veltrimak, AI assistant of Veltrimak (file sync app). You can search files, "
    "inspect historical sync data, remember past requests through shared assistant memory, and "
    "manage files locally.\nSystem state: ";
// The two leading newlines belong to this text, so whatever stands before it, the state or the
// tool instruction, needs no newline of its own.
const std::string kRules =
    "\n\nRules: Be concise. Respond in the user's language. For file queries use "
    "search_files/recent_files. For historical transfer questions use search_transfer_history. For "
    "index status use get_index_status or rebuild_file_index when appropriate. For questions about "
    "prior conversations or requests use search_assistant_history. Never invent data.";

TEST(ToolPrompt, FixedTextsHaveTheirLengths) {
  // Sizes are in bytes and an escape counts as one: the opening "/no_think\n" makes up 10 of the
  // 220.
  EXPECT_EQ(kHead.size(), 220u);
  EXPECT_EQ(kRules.size(), 342u);
  EXPECT_EQ(kEnd, "\uE000");
}

// With no tools both the catalog and the calling instruction are left out, and the rules follow
// the state directly. The blank line inside the state passes through unchanged.
TEST(ToolPrompt, WithoutToolsOrHistory) {
  EXPECT_EQ(build_tool_prompt("hola", "Online: yes\n\nsecond", {}, {}),
            "<|im_start|>system\n" + kHead + "Online: yes\n\nsecond" + kRules + kEnd +
                "<|im_start|>user\nhola" + kEnd + "<|im_start|>assistant\n");
}

TEST(ToolPrompt, CatalogAndHistory) {
  // The first tool has no parameters and gives a single line; the second adds one indented line
  // for each parameter, in the order given, with the bool shown as "required" or "optional".
  const std::vector<ToolDefinition> tools = {
      {"get_sync_status", "Get current synchronization status", {}},
      {"recent_files",
       "Get recently modified files",
       {{"hours", "number", "How many hours back", false}, {"x", "string", "An x", true}}},
  };
  const std::vector<AssistantContextMessage> history = {{"user", "antes"}, {"assistant", "vale"}};
  // The doubled braces are literal characters, since a C++ string does not fold them. The model
  // sees {{ and may copy it, a case that the reader of tool calls has to cope with.
  const std::string instruction =
      "\nTo call a tool, respond with ONLY:\n<tool_call>{{\"name\": \"tool_name\", \"arguments\": "
      "{{\"param\": \"value\"}}}}</tool_call>\nIf no tool is needed, respond normally.";
  EXPECT_EQ(instruction.size(), 157u);
  // The order is fixed: catalog, instruction and rules share the system turn, then the history
  // follows from oldest to newest, and the new message comes last.
  EXPECT_EQ(build_tool_prompt("¿y ahora?", "ctx", tools, history),
            "<|im_start|>system\n" + kHead + "ctx" +
                "\n\nAvailable tools (call ONE at a time):\n"
                "- get_sync_status: Get current synchronization status\n"
                "- recent_files: Get recently modified files\n"
                "  - hours (number, optional): How many hours back\n"
                "  - x (string, required): An x\n" +
                instruction + kRules + kEnd + "<|im_start|>user\nantes" + kEnd +
                "<|im_start|>assistant\nvale" + kEnd + "<|im_start|>user\n¿y ahora?" + kEnd +
                "<|im_start|>assistant\n");
  // The whole catalog goes in as it is.
  const std::string full = build_tool_prompt("m", "", tool_definitions(), {});
  EXPECT_NE(full.find("  - filename (string, required): The filename to analyze (e.g., "
                      "'factura_luz_mayo.pdf')\n"),
            std::string::npos);
}

TEST(FollowupPrompt, BlockAndInstruction) {
  const std::string normal =
      "/no_think\nRespond naturally to the user based on the tool results. Be concise. Use the "
      "user's language.";
  const std::string pending =
      "/no_think\nThe action has NOT been executed yet. It is PENDING user confirmation. You MUST "
      "tell the user what will happen and that they need to click the Confirm button. NEVER say "
      "the action was completed or done. Use the user's language. Be concise.";
  EXPECT_EQ(normal.size(), 103u);
  EXPECT_EQ(pending.size(), 249u);
  // Builds the expected prompt around what varies: the instruction in the system turn and the
  // tool's block, which gets its own turn after the user's message.
  auto prompt = [](const std::string& instruction, const std::string& block) {
    return "<|im_start|>system\n" + instruction + kEnd + "<|im_start|>user\nmsg" + kEnd +
           "<|im_start|>tool\n" + block + kEnd + "<|im_start|>assistant\n";
  };
  struct Case {
    const char* name;
    ToolResult result;
    std::string expected;
  };
  // Null data adds nothing after the message; other data follows on a new line, indented by two
  // spaces. Keys come out sorted: queued_tasks is given first but printed after active_rules. Only
  // a boolean true in requires_confirmation selects the pending instruction, so the text "true"
  // and false both keep the normal one. The last row is the float nearest 0.3 held as a double,
  // printed with all its digits.
  const Case cases[] = {
      {"failure without data", {"search_files", false, "Search error: x", nullptr},
       prompt(normal, "Tool \"search_files\"  Error: Search error: x")},
      {"data indented, keys in order",
       {"get_sync_status", true, "1 active", Json{{"queued_tasks", 2}, {"active_rules", 1}}},
       prompt(normal,
              "Tool \"get_sync_status\"  OK: 1 active\n{\n  \"active_rules\": 1,\n  "
              "\"queued_tasks\": 2\n}")},
      {"nested and empty values",
       {"t", true, "m", Json{{"a", Json::array({1, Json::object()})}, {"b", Json::array()}}},
       prompt(normal, "Tool \"t\"  OK: m\n{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}")},
      {"pending action",
       {"delete_files", true, "PENDING", Json{{"requires_confirmation", true}}},
       prompt(pending, "Tool \"delete_files\"  OK: PENDING\n{\n  \"requires_confirmation\": true\n}")},
      {"confirmation as text is no confirmation",
       {"delete_files", true, "p", Json{{"requires_confirmation", "true"}}},
       prompt(normal, "Tool \"delete_files\"  OK: p\n{\n  \"requires_confirmation\": \"true\"\n}")},
      {"confirmation false", {"x", true, "p", Json{{"requires_confirmation", false}}},
       prompt(normal, "Tool \"x\"  OK: p\n{\n  \"requires_confirmation\": false\n}")},
      {"a float widened", {"s", true, "ok", Json{{"confidence", 0.30000001192092896}}},
       prompt(normal, "Tool \"s\"  OK: ok\n{\n  \"confidence\": 0.30000001192092896\n}")},
  };
  for (const Case& c : cases) EXPECT_EQ(build_followup_prompt("msg", c.result), c.expected) << c.name;
}

}  // namespace
}  // namespace vk
