// The assistant's proposed file changes that wait for the user's word, and
// the one shared table that holds them (the engine's `pending_actions`).
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "records/json_conventions.h"

namespace vk {

// Numbered in this order.
enum class PendingActionType { Move, Copy, Delete, CreateFolder, Rename };

struct PendingAction {
  std::string id;  // UUID v4, lower case with hyphens; the key of the table
  std::string description;
  Json params;  // the proposing tool's arguments, as received
  std::chrono::system_clock::time_point created_at;
  std::chrono::system_clock::time_point expires_at;  // created_at + 300 s
  PendingActionType action_type = PendingActionType::Move;
};

// One per process, in memory only. Hold `mutex` only for an insertion or a
// removal; no file operation ever runs under it.
struct PendingActions {
  std::mutex mutex;
  std::map<std::string, PendingAction> actions;
};

}  // namespace vk
