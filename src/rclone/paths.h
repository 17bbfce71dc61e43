// rclone's files: its configuration file in the data folder, the password
// handed to rclone for that file (kept in `.config_key`), and the rclone
// executable.
//
// Nothing here is cached: every call looks at the environment and the disk
// again, so a change is seen by the next call.
#pragma once

#include <filesystem>
#include <string>

#include "lib/result.h"

namespace vk {

// `rclone.conf` in the data folder.
std::filesystem::path get_rclone_config_path();
// The same path as the text given to rclone after "--config".
std::string get_rclone_config_path_text();

// The password of rclone.conf from `.config_key` (stored encrypted, a plain
// text is accepted as it is). The first call that finds no file makes a new
// random password and stores it. Callers that get an error run rclone
// without RCLONE_CONFIG_PASS.
Result<std::string> get_config_password();

// The rclone program to start: "bin/rclone" next to this program (two
// levels up from a "debug" or "release" build folder) when it exists, else
// the bare name "rclone", looked up in PATH.
std::filesystem::path find_rclone_binary();
// `find_rclone_binary` for a program that lives in `program_dir`.
std::filesystem::path find_rclone_binary_from(const std::filesystem::path& program_dir);

}  // namespace vk
