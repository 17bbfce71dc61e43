// Pieces the message and button handlers share: reading the update's JSON,
// the allowed list, the message an edit may touch.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "inbox/telegram_adapter/telegram_adapter.h"

namespace vk::telegram {

inline constexpr const char* kTarget = "zadurivud_ivo::inbox::telegram_adapter";

inline std::optional<std::int64_t> json_i64(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
    return std::nullopt;
  return it->get<std::int64_t>();
}

inline std::optional<std::int64_t> json_path_i64(const Json& object, std::string_view outer,
                                                 std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(outer);
  if (it == object.end()) return std::nullopt;
  return json_i64(*it, key);
}

inline std::optional<std::string> json_str(const Json& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// `telegram_allowed_ids` read under connection #2's lock; a missing value
// or a failed read is the empty list.
std::string read_allowed_ids(BotHost& host);

// The chat and id of a message for an edit; none when the message is
// missing or no longer accessible.
std::optional<MessageRef> sent_message(const Json& message);

// A text that is no command, answered by the shared assistant.
void chat_with_assistant(const BotDependencies& deps, std::int64_t chat, const std::string& text);
// The assistant's context on Telegram, with the confirmation state
// ("ACTIVA" or "DESACTIVADA") in its place.
std::string inbox_system_prompt(std::string_view confirmation);
// "✅ Confirmar" and "❌ Cancelar" under a proposed file change. False for
// any other action.
bool run_pending_press(const BotDependencies& deps, const CallbackAction& action,
                       const std::optional<MessageRef>& pressed);

// Carries out a decoded press. True when it answered the query itself (a
// branch that shows a notice before its work).
bool run_button_action(const BotDependencies& deps, std::string_view query_id, std::int64_t presser,
                       const CallbackAction& action, const std::optional<MessageRef>& pressed);

}  // namespace vk::telegram
