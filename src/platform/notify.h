// Desktop notifications through the session's notification service
// (libnotify). Without a service a notification fails with its cause;
// nothing else is affected.
#pragma once

#include <string>

#include "lib/result.h"

namespace vk {

// Callable from any thread.
Result<void> show_notification(const std::string& title, const std::string& body);

}  // namespace vk
