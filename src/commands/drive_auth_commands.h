// Google sign-in with full Drive access for a new Drive cloud account: the
// page hands the tokens on to add_cloud_account. Nothing is stored here.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

void register_drive_auth_commands(CommandTable& table);

}  // namespace vk
