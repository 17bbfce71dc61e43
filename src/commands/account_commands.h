// The user's cloud accounts as the page sees them: the listing with space,
// pool and enabled state, switching an account off for automatic sync,
// removal, adding an account of any provider (Google Drive from the account
// link's tokens, the others through rclone's own account creation), the
// rclone version probe, the list of backends rclone has, and the clean-up of
// accounts connected twice. An account made from typed settings (a form) is
// asked once whether it answers; one that does not is kept, and the answer
// says so with the advice.
//
// rclone's configuration is the only record of which accounts exist; the
// database holds the pools and the `disabled_remotes` setting.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "commands/dispatcher.h"
#include "storage/sqlite.h"

namespace vk {

void register_account_commands(CommandTable& table);


// rclone's account creation waits while the user signs in at the provider;
// past this limit it is ended with its whole process group.
inline constexpr std::chrono::seconds kAccountCreationTimeLimit{300};
// Tests shorten the limit; zero restores the normal one.
void set_account_creation_time_limit_for_testing(std::chrono::milliseconds limit);

}  // namespace vk
