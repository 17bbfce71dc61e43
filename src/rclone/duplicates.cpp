/*
 * Finds remotes that lead to the same account and deletes the surplus ones. Remotes are compared
 * in list order by type and email, so the first of each account stays and later ones are reported.
 * The email is looked up remote by remote, one after another, so the time grows with their number.
 */
#include <unordered_set>

#include "lib/logging.h"
#include "rclone/accounts.h"
#include "rclone/config_commands.h"

namespace vk {

Result<std::vector<std::string>> find_duplicate_remotes(const RcloneContext& rclone) {
  auto remotes = list_remotes(rclone);
  if (!remotes) return fail(remotes.error());
  std::unordered_set<std::string> seen;
  std::vector<std::string> duplicates;
  for (const RemoteEntry& remote : *remotes) {
    // A crypt remote only wraps another remote and has no account of its own to compare.
    if (remote.type == "crypt") continue;
    // A remote whose account is not known stays out of the comparison
    // altogether, so no made-up key can ever match a real one.
    auto email = get_account_email(rclone, remote.name);
    if (!email) continue;
    if (!seen.insert(fmt::format("{}:{}", remote.type, *email)).second)
      duplicates.push_back(remote.name);
  }
  return duplicates;
}

Result<std::uint32_t> cleanup_duplicate_accounts(const RcloneContext& rclone) {
  constexpr std::string_view kTarget = "zadurivud_ivo::commands";
  auto duplicates = find_duplicate_remotes(rclone);
  if (!duplicates) return fail(duplicates.error());
  std::uint32_t removed = 0;
  for (const std::string& name : *duplicates) {
    log_info(kTarget, "Eliminando remote duplicado: {}", name);
    if (auto deleted = delete_remote(rclone, name); !deleted) {
      log_warn(kTarget, "Error eliminando duplicado '{}': {}", name, deleted.error());
      // One failed deletion does not stop the rest: three duplicates with one failure return 2,
      // not an error.
      continue;
    }
    ++removed;
  }
  log_info(kTarget, "{} remotes duplicados eliminados", removed);
  return removed;
}

}  // namespace vk
