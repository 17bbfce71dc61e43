// What every rclone child of the program starts with: the executable, the
// configuration file and its password. Built once at start-up and handed to
// every part that runs rclone.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "lib/result.h"

namespace vk {

// One child's executable, "--config" path and RCLONE_CONFIG_PASS (set only
// when present).
struct RcloneRun {
  std::filesystem::path program;
  std::string config_path;
  std::optional<std::string> password;
};

struct RcloneContext {
  std::filesystem::path program;  // `find_rclone_binary`
  std::string config_path;        // rclone.conf, as the text given after "--config"
  // The password of rclone.conf (`get_config_password`). Asked again for
  // every run that passes it, so no key file is made before the first such
  // run needs one.
  std::function<Result<std::string>()> read_password;

  // The upload, the removal of a remote, the queries and the account
  // creation: the password when it can be had; a failure only leaves it out
  // and is not reported.
  RcloneRun with_password() const;
  // The conflict check, the deletion and the version probe.
  RcloneRun without_password() const;
};

// The program's own: the rclone found for this program, rclone.conf in the
// data folder and the password of `.config_key`.
RcloneContext rclone_context();

}  // namespace vk
