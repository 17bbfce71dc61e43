// The state every IPC command and the Telegram inbox share: the pause flag,
// the sender of the orchestrator's event channel, connection #2 and the
// rclone context.
#pragma once

#include <memory>
#include <mutex>

#include "orchestrator/event.h"
#include "queue/pause_flag.h"
#include "rclone/context.h"
#include "storage/db.h"

namespace vk {

struct AppState {
  SharedDbPtr db;
  PauseFlagPtr paused;
  EventSender event_tx;
  RcloneContext rclone;
};

}  // namespace vk
