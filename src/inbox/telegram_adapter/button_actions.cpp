// What each decoded press does.
#include "inbox/telegram_adapter/handler_support.h"

namespace vk::telegram {

bool run_button_action(const BotDependencies& deps, std::int64_t presser,
                       const CallbackAction& action, const std::optional<MessageRef>& pressed) {
  (void)deps;
  (void)presser;
  (void)pressed;
  // The explorer, the settings panel, classification and the assistant's
  // confirmations are not carried out by this bot yet: the press is only
  // answered.
  (void)action;
  return false;
}

}  // namespace vk::telegram
