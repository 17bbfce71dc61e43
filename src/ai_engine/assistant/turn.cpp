/*
 * Runs one assistant turn: it reads the memory, builds a prompt, generates, and either returns
 * that text or runs the tool it asked for and generates again from the tool's result. Each stage
 * is written to the memory as it happens, and a failed write is only logged, so the memory never
 * stops a reply. The database is locked in short separate steps, with both generations outside
 * them. The fields beside the reply text come from the tool's data, not from the model's words.
 */
#include <limits>
#include <utility>

#include "ai_engine/actions/actions.h"
#include "ai_engine/assistant/assistant.h"
#include "ai_engine/inference.h"
#include "ai_engine/memory/memory.h"
#include "ai_engine/prompt_builder/prompt_builder.h"
#include "ai_engine/tools/tools.h"
#include "lib/logging.h"
#include "lib/text.h"

namespace vk {
namespace {

constexpr const char* kTarget = "zadurivud_ivo::ai_engine::assistant";
constexpr std::string_view kProposedEvent =
    "La IA propuso una acción pendiente de confirmación del usuario.";

// The two generations' counts together, held at the type's largest value
// rather than wrapping round to a small one.
template <class T>
T saturating_sum(T a, T b) {
  // Compared by subtraction so the test itself cannot overflow. For 32 bits, 4294967290 and 10:
  // the first exceeds 4294967285, so the result is 4294967295; 120 and 45 simply give 165.
  return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}

void note_write(const Result<std::string>& written, std::string_view kind) {
  if (!written) log_warn(kTarget, "assistant memory write failed ({}): {}", kind, written.error());
}

// What a tool's data tells the reply; anything of another shape is the default.
struct ToolOutcome {
  bool requires_confirmation = false;
  std::optional<std::string> pending_action_id;
  std::optional<std::vector<SearchResult>> search_results;
  std::optional<std::vector<std::string>> affected_files;
  std::uint32_t file_count = 0;
};

// A non-negative JSON integer, its low 32 bits; 0 otherwise.
std::uint32_t low_count(const Json& value) {
  // The cast drops the high bits: 4294967301 becomes 5.
  if (value.is_number_unsigned()) return static_cast<std::uint32_t>(value.get<std::uint64_t>());
  // Non-negative values held as signed integers land here; negative numbers, fractions and other
  // types fall through to 0.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint32_t>(value.get<std::int64_t>());
  }
  return 0;
}

ToolOutcome read_outcome(std::string_view tool, const Json& data) {
  ToolOutcome out;
  // Done before the object check below, since search results may parse from data that is not an
  // object. Data that does not parse leaves the field absent.
  if (tool == "search_files" || tool == "recent_files") {
    if (auto results = parse_search_results(data)) out.search_results = std::move(*results);
  }
  if (!data.is_object()) return out;
  // Each field is checked on its own, so one missing or wrongly typed value does not lose the
  // others.
  if (auto it = data.find("action_id"); it != data.end() && it->is_string()) {
    out.pending_action_id = it->get<std::string>();
  }
  if (auto it = data.find("requires_confirmation"); it != data.end() && it->is_boolean()) {
    out.requires_confirmation = it->get<bool>();
  }
  if (auto it = data.find("affected_files"); it != data.end()) {
    if (auto files = read_text_list(*it)) out.affected_files = std::move(*files);
  }
  if (auto it = data.find("file_count"); it != data.end()) out.file_count = low_count(*it);
  return out;
}

// Keeps an absent value apart from an empty one in the recorded payload: null against, say, an
// empty list.
template <class T>
Json optional_value(const std::optional<T>& value) {
  return value ? to_value(*value) : Json(nullptr);
}

}  // namespace

std::string write_assistant_response(const AssistantResponse& response) {
  return write_compact(response);
}

std::string build_system_state(std::string_view context, std::string_view summary,
                               const std::optional<std::string>& tool_context,
                               const std::optional<std::string>& prior_event) {
  std::string out(context);
  // The separator goes before each section, so a skipped one leaves no gap. Context "C" with
  // summary " likes PDFs " gives C, a blank line, the heading, then "likes PDFs".
  const auto add = [&](std::string_view heading, std::string_view text) {
    const std::string_view trimmed = trim(text);
    if (trimmed.empty()) return;
    out += "\n\n";
    out += heading;
    out += trimmed;
  };
  add("Conversation summary memory:\n", summary);
  if (tool_context) add("Relevant prior tool context:\n", *tool_context);
  if (prior_event) add("Relevant prior event:\n", *prior_event);
  return out;
}

std::string normalize_reply_for_memory(std::string_view channel, std::string_view reply) {
  const std::string_view trimmed = trim(reply);
  // Only a reply that is the bare command matches; "/explore docs" is stored as written.
  if (channel == kChannelTelegram && trimmed == "/explore") {
    return "Se abrió la navegación de archivos en Telegram.";
  }
  return std::string(trimmed);
}

Result<AssistantResponse> run_assistant_turn(AIEngine& engine, SharedDb& db,
                                             std::string_view message, std::string_view context,
                                             std::string_view channel) {
  return run_assistant_turn(engine, db, message, context, channel,
                            [&engine](std::string_view prompt, const GenerationParams& params) {
                              // Calls the engine's free function; in the overload below, the
                              // parameter of the same name hides it. Capturing the engine by
                              // reference is fine because the turn finishes before this call
                              // returns.
                              return generate(engine, prompt, params);
                            });
}

Result<AssistantResponse> run_assistant_turn(AIEngine& engine, SharedDb& db,
                                             std::string_view message, std::string_view context,
                                             std::string_view channel,
                                             const TurnGenerator& generate) {
  // One copy serves the whole turn, so the cloud flag, the token limit and the confirmation
  // setting used here cannot change between its steps.
  const AIConfig config = config_snapshot(engine);
  const bool cloud = config.provider != AIProvider::Local;
  // A configured limit of 0 means 512 tokens here.
  const GenerationParams params{config.max_tokens == 0 ? 512u : config.max_tokens, 0.7f, 0.9f};
  const auto tools = tool_definitions();

  std::string system_state;
  std::vector<AssistantContextMessage> recent;
  {
    // The braces release the lock before any generation starts. The memory is read before the new
    // message is appended, otherwise the prompt could carry that message twice: as recent history
    // and as the message itself.
    LockedDb conn = lock_db(db);
    auto memory = build_memory_context(*conn, cloud);
    if (memory) {
      system_state = build_system_state(context, memory->summary_text, memory->tool_context,
                                        memory->prior_event);
      for (auto& [role, content] : memory->recent_messages) {
        recent.push_back({std::move(role), std::move(content)});
      }
    } else {
      // Without memory the turn still goes on, with the caller's context alone and no recent
      // messages.
      log_warn(kTarget, "assistant memory disabled for this turn: {}", memory.error());
      system_state = std::string(context);
    }
  }
  const std::string prompt = build_tool_prompt(message, system_state, tools, recent);
  // Written before generating, so the user's message stays recorded even if the generation fails
  // and the turn returns an error.
  note_write(with_db(db,
                     [&](Database& conn) {
                       return append_entry(conn, channel, EntryKind::UserMessage, message,
                                           std::nullopt, cloud);
                     }),
             "user_message");

  auto first = generate(prompt, params);
  if (!first) return fail(first.error());

  auto call = extract_tool_call(first->text);
  // No tool requested: this text is the final answer, and the turn ends after one generation.
  if (!call) {
    AssistantResponse response;
    response.message = strip_tool_call(first->text);
    response.tokens = first->tokens;
    response.duration_ms = first->duration_ms;
    const Json payload{{"duration_ms", response.duration_ms}, {"tokens", response.tokens}};
    note_write(with_db(db,
                       [&](Database& conn) {
                         return append_entry(conn, channel, EntryKind::AssistantMessage,
                                             normalize_reply_for_memory(channel, response.message),
                                             payload, cloud);
                       }),
               "assistant_message");
    return response;
  }

  log_info(kTarget, "Tool call detectado: {} con params: {}", call->name,
           write_compact_value(call->params));
  // The lock is held for the whole tool run. The tool also receives the engine's table of pending
  // actions and the confirmation setting.
  const ToolResult result = with_db(db, [&](Database& conn) {
    return execute_tool(conn, *call, config.require_confirmation, *engine.pending_actions);
  });
  const Json tool_payload{{"data", result.data},
                          {"message", result.message},
                          {"success", result.success},
                          {"tool_name", result.tool_name}};
  // Recorded before the second generation, so a tool that has run leaves its trace even when the
  // follow-up fails.
  note_write(with_db(db,
                     [&](Database& conn) {
                       return append_entry(conn, channel, EntryKind::ToolResult, result.message,
                                           tool_payload, cloud);
                     }),
             "tool_result");

  ToolOutcome outcome = read_outcome(call->name, result.data);
  auto second = generate(build_followup_prompt(message, result), params);
  if (!second) return fail(second.error());

  AssistantResponse response;
  // Used as it comes and not searched for another call, which keeps a turn to one tool run at
  // most.
  response.message = second->text;
  response.requires_confirmation = outcome.requires_confirmation;
  response.pending_action_id = std::move(outcome.pending_action_id);
  response.search_results = std::move(outcome.search_results);
  response.affected_files = std::move(outcome.affected_files);
  response.file_count = outcome.file_count;
  response.tokens = saturating_sum(first->tokens, second->tokens);
  response.duration_ms = saturating_sum(first->duration_ms, second->duration_ms);

  {
    // One lock spans both appends, so no other user of this connection can write between the
    // proposal event and the reply that goes with it.
    LockedDb conn = lock_db(db);
    // The event lets the memory show that an action was proposed, apart from the reply's wording.
    // An action id the tool did not give is recorded as null.
    if (response.requires_confirmation) {
      const Json event{{"action_id", optional_value(response.pending_action_id)},
                       {"affected_files", optional_value(response.affected_files)},
                       {"event_type", "pending_action_proposed"},
                       {"file_count", response.file_count}};
      note_write(
          append_entry(*conn, channel, EntryKind::AssistantEvent, kProposedEvent, event, cloud),
          "assistant_event");
    }
    const Json payload{{"affected_files", optional_value(response.affected_files)},
                       {"duration_ms", response.duration_ms},
                       {"file_count", response.file_count},
                       {"search_results", optional_value(response.search_results)},
                       {"tokens", response.tokens}};
    note_write(append_entry(*conn, channel, EntryKind::AssistantMessage,
                            normalize_reply_for_memory(channel, response.message), payload, cloud),
               "assistant_message");
  }
  return response;
}

}  // namespace vk
