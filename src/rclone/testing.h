// Test hooks of the rclone driver; not for the program itself.
#pragma once

#include <filesystem>

namespace vk {

// Makes every rclone child start `program` instead of the one that
// `find_rclone_binary` finds; an empty path restores the normal look-up.
void set_rclone_program_for_testing(const std::filesystem::path& program);

}  // namespace vk
