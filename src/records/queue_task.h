// The sync engine's unit of work: one path copied to one target, as it
// travels on the task channel and sits in table `task_queue`. Plain data,
// shared by the queue and the task accessors of the database.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/device_volume.h"

namespace vk {

enum class TaskStatus { Pending, InProgress, Completed, RetryPending, Failed, Interrupted };

inline constexpr std::array<std::string_view, 6> kTaskStatusTexts = {
    "pending", "in_progress", "completed", "retry_pending", "failed", "interrupted"};

// The text stored in the `status` column.
inline std::string_view task_status_text(TaskStatus status) {
  auto index = static_cast<std::size_t>(status);
  return index < kTaskStatusTexts.size() ? kTaskStatusTexts[index] : std::string_view{};
}

// The status named by a stored text; empty for any other text.
inline std::optional<TaskStatus> task_status_from_text(std::string_view text) {
  for (std::size_t i = 0; i < kTaskStatusTexts.size(); ++i) {
    if (kTaskStatusTexts[i] == text) return static_cast<TaskStatus>(i);
  }
  return std::nullopt;
}

inline constexpr std::uint32_t kDefaultMaxRetries = 5;

struct QueueTask {
  std::string id;  // UUID v4, lower-case
  std::string rule_id;
  std::filesystem::path local_path;
  std::string target_remote;  // rclone remote name; for a pool, the member chosen
  std::string target_path;    // inside the remote, '/' separated
  // The rule's target when it is a storage pool: the pool's id (the member
  // chosen is `target_remote`); empty for a plain remote.
  std::string target_pool;
  // The pool members that refused this change of the file, for want of room
  // or held back by their breaker; not stored: a file tries each member once
  // per change.
  std::vector<std::string> refused_members;
  std::string operation;      // the rule's strategy
  std::string created_at;     // RFC 3339, offset +00:00
  std::string conflict_strategy;  // not stored in the table
  // The rule's filter preset, not stored either: what a copy of a folder
  // leaves out, as the rule's watcher leaves out changes.
  std::string filter_preset;
  // The rule's source folder, not stored either: the one path a job follows
  // when it is a link. Empty: the task's path is judged on its own.
  std::filesystem::path rule_folder;
  // The mount its file was on when it was queued (a folder copy's: the
  // folder's), kept through its retries and placements; none in a row stored
  // by a version that recorded none.
  std::optional<MountKey> mount_key;
  std::optional<std::string> last_error;
  std::uint32_t retry_count = 0;
  std::uint32_t max_retries = kDefaultMaxRetries;
  TaskStatus status = TaskStatus::Pending;
};

}  // namespace vk
