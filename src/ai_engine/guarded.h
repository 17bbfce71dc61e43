// A value with the lock that guards it, shared as one handle.
#pragma once

#include <mutex>

namespace vk {

template <class T, class Mutex = std::mutex>
struct Guarded {
  Mutex mutex;
  T value{};
};

}  // namespace vk
