// The prompt texts go to every provider as they are; the model's wording
// depends on them, so they stay byte for byte.
#include "ai_engine/prompt_builder/prompt_builder.h"

namespace vk {
namespace {

// Ends in "System state: " because build_tool_prompt appends the context directly after it.
constexpr std::string_view kSystemHead =
    "/no_think\nYou are Veltrimak, AI assistant of Veltrimak (file sync app). You can search files, "
    "inspect historical sync data, remember past requests through shared assistant memory, and "
    "manage files locally.\nSystem state: ";

constexpr std::string_view kRules =
    "\n\nRules: Be concise. Respond in the user's language. For file queries use "
    "search_files/recent_files. For historical transfer questions use search_transfer_history. For "
    "index status use get_index_status or rebuild_file_index when appropriate. For questions about "
    "prior conversations or requests use search_assistant_history. Never invent data.";

// The braces stand doubled on purpose: models copy this line.
constexpr std::string_view kCallInstruction =
    "\nTo call a tool, respond with ONLY:\n<tool_call>{{\"name\": \"tool_name\", \"arguments\": "
    "{{\"param\": \"value\"}}}}</tool_call>\nIf no tool is needed, respond normally.";

// Used while the action still waits for the user's confirmation, so that the model does not report
// it as done.
constexpr std::string_view kPendingInstruction =
    "/no_think\nThe action has NOT been executed yet. It is PENDING user confirmation. You MUST "
    "tell the user what will happen and that they need to click the Confirm button. NEVER say the "
    "action was completed or done. Use the user's language. Be concise.";

constexpr std::string_view kNormalInstruction =
    "/no_think\nRespond naturally to the user based on the tool results. Be concise. Use the user's "
    "language.";

// Role "user" with content "hi" gives "<|im_start|>user", a line break, "hi" and the end mark. The
// next turn follows that mark directly.
void append_turn(std::string& out, std::string_view role, std::string_view content) {
  out += "<|im_start|>";
  out += role;
  out += '\n';
  out += content;
  out += kEndOfTurn;
}

// Without tools the result is empty: no heading and no call instruction, so the prompt never asks
// for calls that have nothing to name.
std::string catalog_text(const std::vector<ToolDefinition>& tools) {
  if (tools.empty()) return {};
  std::string out = "\n\nAvailable tools (call ONE at a time):\n";
  for (const ToolDefinition& tool : tools) {
    out += "- " + tool.name + ": " + tool.description + "\n";
    for (const ToolParam& p : tool.parameters) {
      // A required string parameter "query" becomes the indented line "  - query (string,
      // required): " followed by its description.
      out += "  - " + p.name + " (" + p.param_type + ", " +
             (p.required ? "required" : "optional") + "): " + p.description + "\n";
    }
  }
  out += kCallInstruction;
  return out;
}

// Only a boolean true counts. A missing key, the string "true", the number 1 and data that is no
// object all lead to the normal instruction.
bool awaits_confirmation(const Json& data) {
  if (!data.is_object()) return false;
  auto it = data.find("requires_confirmation");
  return it != data.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string build_tool_prompt(std::string_view message, std::string_view context,
                              const std::vector<ToolDefinition>& tools,
                              const std::vector<AssistantContextMessage>& history) {
  std::string system(kSystemHead);
  system += context;
  // Context, catalog and rules share the one system turn; catalog and rules bring their own
  // leading line breaks, so no separator is added here.
  system += catalog_text(tools);
  system += kRules;
  std::string out;
  append_turn(out, "system", system);
  for (const AssistantContextMessage& m : history) append_turn(out, m.role, m.content);
  append_turn(out, "user", message);
  // The assistant turn is left open, without an end mark, so that the text the model generates
  // next is its reply.
  out += "<|im_start|>assistant\n";
  return out;
}

std::string build_followup_prompt(std::string_view message, const ToolResult& result) {
  // A successful search_files with the message "3 found" reads: Tool "search_files"  OK: 3 found.
  // Data that is not null follows on a new line.
  std::string block = "Tool \"" + result.tool_name + "\"  " + (result.success ? "OK" : "Error") +
                      ": " + result.message;
  if (!result.data.is_null()) {
    const std::string rendered = write_pretty_value(result.data);
    if (!rendered.empty()) block += "\n" + rendered;
  }
  std::string out;
  // The choice depends on the result's data alone, not on result.success.
  append_turn(out, "system",
              awaits_confirmation(result.data) ? kPendingInstruction : kNormalInstruction);
  append_turn(out, "user", message);
  append_turn(out, "tool", block);
  out += "<|im_start|>assistant\n";
  return out;
}

}  // namespace vk
