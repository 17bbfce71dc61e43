// Which folders a sync rule may have. A rule folder is what its watcher
// reads, what goes to the cloud and what the assistant and the Telegram
// explorer may touch, so one judge decides it on every road a rule comes by.
#pragma once

#include <string_view>

namespace vk {

// Where a rule's folder was chosen. On the desktop the user picks it; a
// restored backup or a remote command comes through the account's
// application-data folder, which anyone who holds the account can write,
// and gets narrower bounds.
enum class RuleFolderOrigin { Desktop, Outside };

// Judged as the system resolves the folder now (links and dots followed;
// a missing tail kept as written), with the environment as it is now.
// Always: named from the root, not the root itself, neither the data
// folder nor a folder inside it (its inbox aside). From outside, also:
// holding no data folder, and either strictly inside the user's home but
// not inside a folder directly below it whose name starts with "." (such as
// ~/.ssh or ~/.config), or strictly inside /media, /run/media or /mnt, where
// the user's volumes are mounted.
bool rule_folder_allowed(std::string_view source_path, RuleFolderOrigin origin);

}  // namespace vk
