// The assistant's turn: one user message from any channel (the desktop chat,
// the Telegram bot, the account link) answered with the shared memory, the
// tool catalogue and at most one tool run, and the exchange recorded in the
// memory. Also the reply record every channel gets back.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_engine/engine.h"
#include "ai_engine/generation.h"
#include "lib/result.h"
#include "records/assistant_records.h"
#include "records/json_conventions.h"
#include "storage/db.h"

namespace vk {

struct AssistantResponse {
  std::string message;
  bool requires_confirmation = false;
  std::optional<std::string> pending_action_id;
  std::optional<std::vector<SearchResult>> search_results;
  std::optional<std::vector<std::string>> affected_files;
  std::uint32_t file_count = 0;
  std::uint32_t tokens = 0;       // both generations together
  std::uint64_t duration_ms = 0;  // likewise
};

template <>
struct RecordSpec<AssistantResponse> {
  static constexpr std::string_view name = "AssistantResponse";
  static constexpr auto fields = std::tuple{
      field("message", &AssistantResponse::message),
      field("requires_confirmation", &AssistantResponse::requires_confirmation),
      field("pending_action_id", &AssistantResponse::pending_action_id),
      field("search_results", &AssistantResponse::search_results),
      field("affected_files", &AssistantResponse::affected_files),
      field("file_count", &AssistantResponse::file_count),
      field("tokens", &AssistantResponse::tokens),
      field("duration_ms", &AssistantResponse::duration_ms),
  };
};

// Compact JSON in declaration order, absent values as null.
std::string write_assistant_response(const AssistantResponse& response);

// One generation of the turn; `generate` of the engine unless a test hands
// in its own.
using TurnGenerator = std::function<Result<GenerationOutput>(std::string_view prompt,
                                                             const GenerationParams& params)>;

// Answers `message` on `channel` ("desktop", "telegram", "quilm"); `context`
// opens the system state of the prompt. `db` is the caller's connection
// (connection #2, or #1 for the account link), locked only around each
// memory step and the tool run, never across a generation. Fails with a
// generation's error text, unchanged.
Result<AssistantResponse> run_assistant_turn(AIEngine& engine, SharedDb& db,
                                             std::string_view message, std::string_view context,
                                             std::string_view channel);
Result<AssistantResponse> run_assistant_turn(AIEngine& engine, SharedDb& db,
                                             std::string_view message, std::string_view context,
                                             std::string_view channel,
                                             const TurnGenerator& generate);

// The system state of the first prompt: the context as it is, then the
// summary, the prior tool context and the prior event, each trimmed, under
// its heading, when not blank; joined by blank lines.
std::string build_system_state(std::string_view context, std::string_view summary,
                               const std::optional<std::string>& tool_context,
                               const std::optional<std::string>& prior_event);

// The reply as the memory keeps it: trimmed; on Telegram the explorer's
// command "/explore" is stored as what it did.
std::string normalize_reply_for_memory(std::string_view channel, std::string_view reply);

}  // namespace vk
