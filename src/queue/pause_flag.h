// The global pause of synchronisation, shared by the interface's commands,
// the Telegram inbox and the account link's remote control.
#pragma once

#include <memory>
#include <mutex>

namespace vk {

struct PauseFlag {
  std::mutex mutex;
  bool paused = false;
};
using PauseFlagPtr = std::shared_ptr<PauseFlag>;

}  // namespace vk
