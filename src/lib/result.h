// The one result type of every fallible function: a value or an error text.
#pragma once

#include <expected>
#include <string>

namespace vk {

template <typename T>
using Result = std::expected<T, std::string>;

// Shorthand for returning an error text: `return fail("DB read: {}", e);`
inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace vk
