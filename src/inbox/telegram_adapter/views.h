// The bot's interactive views as the handlers reach them: the commands that
// open them and the presses on their buttons.
#pragma once

#include <cstdint>
#include <optional>

#include "inbox/telegram_adapter/explorer.h"
#include "inbox/telegram_adapter/telegram_adapter.h"

namespace vk::telegram {

// /explore: a new session for `user` at the location selector.
void open_explorer_command(const BotDependencies& deps, std::int64_t chat, std::int64_t user);
// /settings: the panel as a new message.
void send_settings_panel(const BotDependencies& deps, std::int64_t chat);

// The explorer's navigation and file actions. False for other actions.
bool run_explorer_action(const BotDependencies& deps, std::int64_t presser, const CallbackAction& action,
                         const std::optional<MessageRef>& pressed);

// The folders the explorer and the moves from Telegram may touch now: the
// inbox and the enabled rules' folders, read under connection #2's lock.
AllowedFolders current_allowed_folders(const BotDependencies& deps);

}  // namespace vk::telegram
