// Plain texts to the shared assistant, and the two buttons under a reply
// that proposes a file change: confirm it or cancel it.
#include <fmt/format.h>

#include "ai_engine/actions/actions.h"
#include "ai_engine/assistant/assistant.h"
#include "ai_engine/memory/memory.h"
#include "inbox/telegram_adapter/handler_support.h"
#include "lib/logging.h"

namespace vk::telegram {

namespace {

constexpr std::string_view kUnknownAction = "Acción desconocida";
constexpr std::size_t kMaxButtonData = 64;
constexpr std::size_t kShownFiles = 10;

// The confirmation of the configuration in force: the one the assistant enforces.
std::string_view confirmation_state(BotHost& host) {
  SharedDbPtr db = host.database();
  if (!db) return "ACTIVA";
  AIEnginePtr engine = host.ai_engine();
  return confirmation_required(engine.get(), *db) ? "ACTIVA" : "DESACTIVADA";
}

struct Proposal {
  std::string id;
  std::string description;
  std::vector<std::string> files;
};

InlineKeyboard confirmation_keyboard(const std::string& id) {
  return {{callback_button("✅ Confirmar", serialize_callback_action(cb::ConfirmPendingAction{id})),
           callback_button("❌ Cancelar", serialize_callback_action(cb::CancelPendingAction{id}))}};
}

// Telegram refuses a message whose button carries more than 64 bytes.
bool fits_buttons(const std::string& id) {
  return serialize_callback_action(cb::ConfirmPendingAction{id}).size() <= kMaxButtonData;
}

// Only the action this turn registered gets buttons, told in the registry's
// own words: the reply is the model's text, and a model may name any id and
// describe it as it likes.
std::optional<Proposal> proposal_of_turn(AIEngine& engine, const AssistantResponse& response) {
  if (!response.requires_confirmation || !response.pending_action_id ||
      response.pending_action_id->empty() || !fits_buttons(*response.pending_action_id))
    return std::nullopt;
  Proposal proposal{*response.pending_action_id, std::string(kUnknownAction),
                    response.affected_files.value_or(std::vector<std::string>{})};
  std::lock_guard lock(engine.pending_actions->mutex);
  if (auto it = engine.pending_actions->actions.find(proposal.id); it != engine.pending_actions->actions.end())
    proposal.description = it->second.description;
  return proposal;
}

// The description, then the files the action touches, one per line in
// quotes, so that a name beginning or ending in a blank shows it.
std::string confirmation_text(const Proposal& proposal) {
  std::string body = escape_markdown_legacy(proposal.description);
  for (std::size_t i = 0; i < proposal.files.size() && i < kShownFiles; ++i)
    body += "\n\"" + escape_markdown_legacy(proposal.files[i]) + "\"";
  if (proposal.files.size() > kShownFiles)
    body += fmt::format("\n… y {} más", proposal.files.size() - kShownFiles);
  return fmt::format(
      "⚠️ **La IA solicita confirmación**\n\n{}\n\n¿Permitir ejecutar esta acción?", body);
}

bool cloud_provider(AIEngine& engine) { return config_snapshot(engine).provider != AIProvider::Local; }

// What Telegram records of an action's end, as the desktop chat does. The
// memory is a record, not the outcome: its failures are dropped.
void record_action_end(SharedDb& db, bool cloud, std::string_view event, const Json& event_payload,
                       std::string_view message, const std::optional<Json>& message_payload) {
  LockedDb conn = lock_db(db);
  (void)append_entry(*conn, kChannelTelegram, EntryKind::AssistantEvent, event, event_payload, cloud);
  (void)append_entry(*conn, kChannelTelegram, EntryKind::AssistantMessage, message, message_payload,
                     cloud);
}

void show(const BotDependencies& deps, const std::optional<MessageRef>& pressed, const std::string& text) {
  if (pressed) (void)deps.bot->edit_message_text(*pressed, text, ParseMode::None, {});
}

void confirm_press(const BotDependencies& deps, AIEngine& engine, SharedDb& db, const std::string& id,
                   const std::optional<MessageRef>& pressed) {
  const bool cloud = cloud_provider(engine);
  // The folders are read first and the connection let go: the file work
  // runs with no lock held.
  const AllowedFolders allowed = with_db(db, read_allowed_folders);
  auto result = confirm_pending_action(*engine.pending_actions, id, allowed);
  if (!result) {
    show(deps, pressed, fmt::format("❌ Error:\n{}", result.error()));
    return;
  }
  record_action_end(db, cloud, "La acción pendiente fue confirmada y ejecutada desde Telegram.",
                    {{"action_id", id}, {"event_type", "action_confirmed"}, {"files_affected", result->files_affected}},
                    result->message, Json{{"files_affected", result->files_affected}});
  // A result with failures reads the same way: its message names them.
  show(deps, pressed, fmt::format("✅ Acción ejecutada:\n{}", result->message));
}

void cancel_press(const BotDependencies& deps, AIEngine& engine, SharedDb& db, const std::string& id,
                  const std::optional<MessageRef>& pressed) {
  const bool cloud = cloud_provider(engine);
  cancel_pending_action(*engine.pending_actions, id);
  record_action_end(db, cloud, "La acción pendiente fue cancelada por el usuario desde Telegram.",
                    {{"action_id", id}, {"event_type", "action_cancelled"}},
                    "Acción cancelada por el usuario.", std::nullopt);
  show(deps, pressed, "❌ Acción cancelada por el usuario.");
}

}  // namespace

std::string inbox_system_prompt(std::string_view confirmation) {
  return fmt::format(
      "Eres Veltrimak, el asistente de archivos inteligente. Responde brevemente y en formato Markdown "
      "compatible con Telegram. NOTA: El usuario te habla desde su teléfono móvil por Telegram. Sus "
      "archivos y carpetas están en su PC remoto. Tienes acceso a herramientas: search_files, "
      "suggest_folder_for_file, get_available_folders, move_files, delete_files. Cuando el usuario "
      "envíe un archivo o pida organizar, usa suggest_folder_for_file para clasificar. Si quiere "
      "navegar, envíale EXACTAMENTE el texto `/explore`. Si sugiere operaciones peligrosas y la "
      "confirmación está activa ({}), devuelve un PendingAction para confirmación.",
      confirmation);
}

void chat_with_assistant(const BotDependencies& deps, std::int64_t chat, const std::string& text) {
  log_info(kTarget, "Telegram: Mensaje de texto a IA: {}", text);
  const BotApi& bot = *deps.bot;
  (void)bot.send_chat_action(chat, "typing");
  const std::string prompt = inbox_system_prompt(confirmation_state(*deps.host));

  AIEnginePtr engine = deps.host->ai_engine();
  SharedDbPtr db = deps.host->database();
  std::string reply;
  std::optional<Proposal> proposal;
  if (!engine || !db) {
    reply = "❌ Error en la IA: el motor de IA no está disponible";
  } else if (auto response = run_assistant_turn(*engine, *db, text, prompt, kChannelTelegram); !response) {
    reply = fmt::format("❌ Error en la IA: {}", response.error());
  } else {
    reply = std::move(response->message);
    proposal = proposal_of_turn(*engine, *response);
  }

  if (proposal) {
    const InlineKeyboard keyboard = confirmation_keyboard(proposal->id);
    (void)bot.send_message(chat, confirmation_text(*proposal), ParseMode::Markdown, &keyboard);
    return;
  }
  send_ai_reply(bot, chat, reply);
}

bool run_pending_press(const BotDependencies& deps, const CallbackAction& action,
                       const std::optional<MessageRef>& pressed) {
  auto* confirm = std::get_if<cb::ConfirmPendingAction>(&action);
  auto* cancel = std::get_if<cb::CancelPendingAction>(&action);
  if (!confirm && !cancel) return false;
  AIEnginePtr engine = deps.host->ai_engine();
  SharedDbPtr db = deps.host->database();
  if (!engine || !db) return true;
  if (confirm)
    confirm_press(deps, *engine, *db, confirm->id, pressed);
  else
    cancel_press(deps, *engine, *db, cancel->id, pressed);
  return true;
}

}  // namespace vk::telegram
