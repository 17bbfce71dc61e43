// Button presses: the access check, the stored actions, decoding and
// dispatch, and exactly one answer per press.
#include "inbox/telegram_adapter/handler_support.h"
#include "lib/logging.h"
#include "storage/settings.h"

namespace vk::telegram {

namespace {

// A stored button outlives neither a restart nor its turn out of the store.
constexpr std::string_view kExpiredButton =
    "Este botón ha caducado; vuelve a enviar el archivo o usa /organize";

// The action behind the button's data; none for data that does not decode,
// an unknown token, or a path-carrying action sent as JSON (such data can
// only be forged: our buttons keep those actions in the store).
std::optional<CallbackAction> pressed_action(const ButtonStore& store, std::string_view data) {
  if (data.starts_with(kStoredPrefix)) return store.find(data);
  auto action = parse_callback_action(data);
  if (!action || is_stored_action(*action)) return std::nullopt;
  return std::move(*action);
}

}  // namespace

std::string read_allowed_ids(BotHost& host) {
  SharedDbPtr db = host.database();
  if (!db) return {};
  auto stored = with_db(*db, [](Database& d) { return get_setting(d, "telegram_allowed_ids"); });
  if (!stored) return {};
  return stored->value_or("");
}

void handle_callback_query(const BotDependencies& deps, const Json& query) {
  const BotApi& bot = *deps.bot;
  const std::string query_id = json_str(query, "id").value_or("");
  const auto presser = json_path_i64(query, "from", "id");
  if (!presser || !is_allowed_user(read_allowed_ids(*deps.host), *presser)) {
    (void)bot.answer_callback_query(query_id, "No autorizado.");
    return;
  }
  if (const auto data = json_str(query, "data")) {
    if (data->starts_with(kStoredPrefix) && !deps.buttons->find(*data)) {
      (void)bot.answer_callback_query(query_id, kExpiredButton);
      return;
    }
    if (auto action = pressed_action(*deps.buttons, *data)) {
      std::optional<MessageRef> pressed;
      if (auto m = query.find("message"); m != query.end()) pressed = sent_message(*m);
      if (run_button_action(deps, query_id, *presser, *action, pressed)) return;
    }
  }
  (void)bot.answer_callback_query(query_id);
}

}  // namespace vk::telegram
