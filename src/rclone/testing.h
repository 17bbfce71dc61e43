// Test hooks of the rclone driver; not for the program itself.
#pragma once

#include <filesystem>
#include <optional>

#include "rclone/runner.h"

namespace vk {

// Makes every rclone child start `program` instead of its context's; an
// empty path restores the context's.
void set_rclone_program_for_testing(const std::filesystem::path& program);

// Makes every rclone child run under `limits` instead of the program's;
// nullopt restores those.
void set_rclone_time_limits_for_testing(std::optional<RcloneTimeLimits> limits);

}  // namespace vk
