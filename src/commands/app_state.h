// The state every IPC command and the Telegram inbox share: the pause flag,
// the sender of the orchestrator's event channel, connection #2, the rclone
// context with the backends it has, and the pool members' room.
#pragma once

#include <memory>
#include <mutex>

#include "orchestrator/event.h"
#include "queue/pause_flag.h"
#include "queue/queue.h"
#include "rclone/accounts.h"
#include "rclone/context.h"
#include "storage/db.h"

namespace vk {

struct AppState {
  SharedDbPtr db;
  PauseFlagPtr paused;
  EventSender event_tx;
  RcloneContext rclone;
  // What this rclone can make, read at the first question.
  std::shared_ptr<BackendList> backends = std::make_shared<BackendList>();
  // The running engine's pool members' room; none in a process without the
  // engine (the command-line driver): a member added there is seen at the
  // program's next start.
  std::shared_ptr<PoolSpace> pool_space;
};

}  // namespace vk
