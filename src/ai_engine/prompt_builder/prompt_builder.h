// The text layer between the assistant and the model: the ChatML prompts of
// a turn, and the reading of the tool call a reply asks for, which tolerates
// the broken JSON small models write. Pure text functions; the only side
// effects are log events.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_engine/memory/memory.h"
#include "ai_engine/tools/tools.h"
#include "records/assistant_records.h"

namespace vk {

// The end-of-turn mark, U+E000; nothing follows it.
inline constexpr std::string_view kEndOfTurn = "\xEE\x80\x80";

// The first prompt of a turn: the system text with `context` and the
// catalog, the history (oldest first), the user's message and the open
// assistant turn.
std::string build_tool_prompt(std::string_view message, std::string_view context,
                              const std::vector<ToolDefinition>& tools,
                              const std::vector<AssistantContextMessage>& history);

// The second prompt, after a tool ran: the instruction (the pending one when
// the data's `requires_confirmation` is true), the message and the result.
std::string build_followup_prompt(std::string_view message, const ToolResult& result);

// The call a reply asks for: a "<tool_call>" block, else a "<tool>" block,
// else a whole reply that begins with doubled braces and "name".
std::optional<ToolCall> extract_tool_call(std::string_view reply);

// One candidate read strictly, then with its braces balanced, then by its
// name alone (empty params).
std::optional<ToolCall> parse_tool_call(std::string_view candidate);

// The trimmed text between the first `open` and the first `close` after it.
std::optional<std::string> text_between_tags(std::string_view text, std::string_view open,
                                             std::string_view close);

// The reply without its "<tool_call>" blocks (an unclosed one cuts the text
// there), trimmed.
std::string strip_tool_call(std::string_view reply);

namespace prompt_builder {

// The records' reading of a call, then one that accepts `arguments` in
// place of `params`.
std::optional<ToolCall> tool_call_from_text(std::string_view candidate);

}  // namespace prompt_builder
}  // namespace vk
