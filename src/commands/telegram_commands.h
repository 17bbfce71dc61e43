// The Telegram inbox's commands: starting the bot from the stored token,
// and approving a Telegram user. Also where the bot's poller runs.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "lib/owned_thread.h"

namespace vk {

// Where the bot's poller runs as a loop that ends on its stop token: the
// program registers its Engine's loops here, the command-line driver its
// own threads. Without one the poller runs on a background thread.
struct BackgroundLoops {
  std::function<void(std::string name, ThreadWork loop)> add;
  // Ends the running loops of that name, waiting for them until the
  // deadline, and hands back the work of the first, which `add` starts
  // anew; none when none runs. Empty where loops are not ended one by one.
  std::function<std::optional<ThreadWork>(std::string_view name, StopClock::time_point deadline)>
      end{};
};

void register_telegram_commands(CommandTable& table);

}  // namespace vk
