// Running start-up work on a thread with a stack of a given size and
// waiting for it (building the window's generated context needs 8 MiB).
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "lib/result.h"

namespace vk {

inline constexpr std::size_t kBigStackBytes = 8 * 1024 * 1024;
// What start-up reports, followed by ": " and the cause, when the thread
// cannot be made.
inline constexpr std::string_view kBigStackThreadError = "unable to create thread with 8MiB stack";

// Runs `work` on a new thread whose stack is `stack_bytes` and waits for it.
// The error is the cause when the thread cannot be created; what `work`
// itself produces it hands back through its captures. An exception thrown
// by `work` is caught there and becomes the error.
Result<void> run_with_stack(std::size_t stack_bytes, std::function<void()> work);

}  // namespace vk
