// Test hooks of the rclone driver; not for the program itself.
#pragma once

#include <filesystem>

namespace vk {

// Makes every rclone child start `program` instead of its context's; an
// empty path restores the context's.
void set_rclone_program_for_testing(const std::filesystem::path& program);

}  // namespace vk
