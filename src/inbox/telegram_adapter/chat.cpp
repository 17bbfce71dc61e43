// Plain texts to the shared assistant.
#include "inbox/telegram_adapter/handler_support.h"
#include "lib/logging.h"

namespace vk::telegram {

void chat_with_assistant(const BotDependencies& deps, std::int64_t chat, const std::string& text) {
  (void)deps;
  (void)chat;
  // The assistant's turn is not part of this program yet: the text stays unanswered.
  log_debug(kTarget, "Telegram: texto sin asistente disponible ({} bytes)", text.size());
}

}  // namespace vk::telegram
