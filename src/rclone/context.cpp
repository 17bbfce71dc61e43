#include "rclone/context.h"

#include "rclone/paths.h"

namespace vk {

RcloneRun RcloneContext::with_password() const {
  RcloneRun run = without_password();
  if (read_password) {
    if (auto password = read_password()) run.password = std::move(*password);
  }
  return run;
}

RcloneRun RcloneContext::without_password() const { return {program, config_path, std::nullopt}; }

RcloneContext rclone_context() {
  return {find_rclone_binary(), get_rclone_config_path_text(), get_config_password};
}

}  // namespace vk
