// Pieces shared by the account commands' source files.
#pragma once

#include "commands/dispatcher.h"

namespace vk {

Answer add_cloud_account(const CallContext& c);

}  // namespace vk
