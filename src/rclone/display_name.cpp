/*
 * Chooses the name shown for a remote: the account's email, else its host or endpoint setting,
 * else the remote's own name, which also serves when the configuration cannot be read.
 */
#include "rclone/accounts.h"
#include "rclone/config_commands.h"

namespace vk {

std::string configured_display_name(const RcloneConfigDump& dump, const std::string& remote_name) {
  // The order matters: host wins over endpoint, and an empty value counts as absent.
  for (const char* setting : {"host", "endpoint"}) {
    auto value = setting_text(dump, remote_name, setting);
    if (value && !value->empty()) return *value;
  }
  return remote_name;
}

std::string remote_display_host(const RcloneContext& rclone, const std::string& remote_name) {
  if (auto email = get_account_email(rclone, remote_name)) return *email;
  auto dump = config_dump(rclone);
  if (!dump) return remote_name;
  return configured_display_name(*dump, remote_name);
}

}  // namespace vk
