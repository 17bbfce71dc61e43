// Incoming messages: the sender check, received files, the text commands
// and the chat with the assistant.
#include <fmt/format.h>

#include "inbox/telegram_adapter/classification.h"
#include "inbox/telegram_adapter/handler_support.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "inbox/telegram_adapter/views.h"

namespace vk::telegram {

namespace {

// Routes an incoming message to the code that answers it. handle_message needs a sender id and a
// chat id, then checks the sender before it looks at the content; a sender who is not allowed gets
// a fixed answer and the host gets an event. For an allowed sender a document is tried first, then
// a photo, then a command, and other text goes to the assistant. Received files share
// receive_file, which turns its status message into the final reply when sent_message could
// identify it.
constexpr std::string_view kAccessReply =
    "⏳ Solicitud de acceso enviada al PC. Esperando autorización en Veltrimak...";

// What differs between a received document and a received photo.
struct FileTexts {
  std::string_view status;
  std::string_view heading;  // MarkdownV2, ready to send
  // Holds one {} for the error. It goes through fmt::runtime, so a mismatch with the argument
  // shows up at run time, when a download fails, and not when compiling.
  std::string_view failure_log;
};

constexpr FileTexts kDocumentTexts{"📥 Recibido documento. Descargando...", "📥 *Archivo recibido*",
                                   "Error descargando archivo: {}"};
constexpr FileTexts kPhotoTexts{"🖼️ Recibida foto. Descargando...", "🖼️ *Foto recibida*",
                                "Error descargando foto: {}"};

// The reply's buttons for a file now in the inbox.
InlineKeyboard received_file_keyboard(ButtonStore& store, const std::string& path) {
  // A path can exceed the 64 bytes Telegram allows as callback data, so these actions go through
  // button_data with the store.
  return {{callback_button("🤖 Analizar con IA", button_data(store, cb::ClassifyFile{path}))},
          {callback_button("📂 Ver en Explorador", button_data(store, cb::OpenInExplorer{path})),
           callback_button("✅ Dejar en Inbox", button_data(store, cb::CancelClassify{path}))}};
}

// `document_name` is null for a photo, which then gets a name made from the local time. The status
// message is optional throughout: without a reference to it, a failed download is only logged and
// a finished one is announced in a new message.
void receive_file(const BotDependencies& deps, std::int64_t chat, const std::string& file_id,
                  const std::string* document_name, const FileTexts& texts) {
  const BotApi& bot = *deps.bot;
  std::optional<MessageRef> status;
  if (auto sent = bot.send_message(chat, texts.status, ParseMode::None); sent) status = sent_message(*sent);
  // A photo is named once its status message has gone out.
  const std::string name = document_name != nullptr
                               ? *document_name
                               : fmt::format("foto_{}.jpg", local_stamp(std::chrono::system_clock::now()));
  if (document_name == nullptr) log_info(kTarget, "Telegram: Foto recibida");

  auto saved = download_to_inbox(bot, file_id, name, *deps.config);
  if (!saved) {
    log_error(kTarget, fmt::runtime(texts.failure_log), saved.error());
    if (status)
      (void)bot.edit_message_text(*status, fmt::format("❌ Error al descargar: {}", saved.error()),
                                  ParseMode::None, {});
    return;
  }
  // The heading is already MarkdownV2 and must not be escaped again. The name stands in a code
  // span, so "a_b.pdf" needs no backslashes.
  const std::string text = fmt::format("{}\n\n`{}`\n\n¿Qué quieres hacer?", texts.heading,
                                       escape_code_span(name));
  // Built from the path the download returned, not from the name shown in the text, because the
  // buttons act on the saved file.
  const InlineKeyboard keyboard = received_file_keyboard(*deps.buttons, lossy_path(*saved));
  if (status)
    (void)bot.edit_message_text(*status, text, ParseMode::MarkdownV2, keyboard);
  else
    (void)bot.send_message(chat, text, ParseMode::MarkdownV2, &keyboard);
}

void handle_command(const BotDependencies& deps, std::int64_t chat, std::int64_t user, std::string_view text) {
  const BotCommand command = parse_bot_command(text);
  BotHost& host = *deps.host;
  std::string reply;
  // Cases that break leave their text in `reply` for the one send after the switch. Cases that
  // return have handed the chat to another function; with a break they would also send an empty
  // reply. With no default label, a compiler can warn when a new command has no case.
  switch (command) {
    case BotCommand::Pause:
      host.set_sync_paused(true);
      reply = command_reply_text(command);
      break;
    case BotCommand::Resume:
      host.set_sync_paused(false);
      reply = command_reply_text(command);
      break;
    case BotCommand::Force:
      host.force_sync();
      reply = command_reply_text(command);
      break;
    case BotCommand::Space:
      reply = cloud_space_text(host);
      break;
    case BotCommand::Status:
    case BotCommand::Help:
    case BotCommand::Unknown:
      reply = command_reply_text(command);
      break;
    case BotCommand::Explore:
      open_explorer_command(deps, chat, user);
      return;
    case BotCommand::Settings:
      send_settings_panel(deps, chat);
      return;
    case BotCommand::Organize:
      organize_command(deps, chat);
      return;
  }
  (void)deps.bot->send_message(chat, reply, ParseMode::None);
}

}  // namespace

// Callers take nullopt to mean that there is no message to edit. A missing date is accepted; only
// a date of exactly 0 is refused.
std::optional<MessageRef> sent_message(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  const auto chat = json_path_i64(message, "chat", "id");
  const auto id = json_i64(message, "message_id");
  if (!chat || !id) return std::nullopt;
  // A message Telegram no longer lets us reach comes back with date 0.
  if (auto date = json_i64(message, "date"); date && *date == 0) return std::nullopt;
  return MessageRef{*chat, *id};
}

void handle_message(const BotDependencies& deps, const Json& message) {
  auto from = message.find("from");
  if (from == message.end() || !from->is_object()) return;
  const auto user_id = json_i64(*from, "id");
  const auto chat = json_path_i64(message, "chat", "id");
  // Without both ids there is nobody to check and nowhere to answer, so the message is dropped
  // silently.
  if (!user_id || !chat) return;

  // Must stay ahead of the downloads, the commands and the assistant, none of which checks the
  // sender in this file.
  if (!is_allowed_user(read_allowed_ids(*deps.host), *user_id)) {
    log_info(kTarget, "Telegram: intento de conexión de usuario no autorizado (ID: {})", *user_id);
    (void)deps.bot->send_message(*chat, kAccessReply, ParseMode::None);
    TelegramAuthRequest request{*user_id, json_str(*from, "username"),
                                json_str(*from, "first_name").value_or("")};
    if (auto sent = deps.host->emit_event("telegram_auth_request", write_compact(request)); !sent)
      log_error(kTarget, "Error emitiendo telegram_auth_request: {}", sent.error());
    return;
  }

  if (auto document = message.find("document"); document != message.end() && document->is_object()) {
    const std::string name = json_str(*document, "file_name").value_or(std::string(kUnnamedDocument));
    log_info(kTarget, "Telegram: Documento recibido, nombre: {}", name);
    receive_file(deps, *chat, json_str(*document, "file_id").value_or(""), &name, kDocumentTexts);
    return;
  }
  if (auto photo = message.find("photo"); photo != message.end() && photo->is_array()) {
    // Telegram lists the sizes of a photo from small to large, so the last entry is the largest.
    if (photo->empty() || !photo->back().is_object()) return;
    receive_file(deps, *chat, json_str(photo->back(), "file_id").value_or(""), nullptr, kPhotoTexts);
    return;
  }
  const auto text = json_str(message, "text");
  if (!text) return;
  // A command that is not recognised also ends here, with the reply for BotCommand::Unknown, and
  // does not reach the assistant.
  if (text->starts_with('/')) {
    handle_command(deps, *chat, *user_id, *text);
    return;
  }
  chat_with_assistant(deps, *chat, *text);
}

}  // namespace vk::telegram
