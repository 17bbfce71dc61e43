// The Telegram inbox's commands: starting the bot from the stored token,
// and approving a Telegram user. Also where the bot's poller runs.
#pragma once

#include <functional>
#include <string>

#include "commands/dispatcher.h"
#include "lib/owned_thread.h"

namespace vk {

// Where the bot's poller runs as a loop that ends on its stop token: the
// program registers its Engine's loops here, the command-line driver its
// own threads. Without one the poller runs on a background thread.
struct BackgroundLoops {
  std::function<void(std::string name, ThreadWork loop)> add;
};

void register_telegram_commands(CommandTable& table);

}  // namespace vk
