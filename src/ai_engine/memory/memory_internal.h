// Helpers shared by the memory's source files: the error wrappers and the
// Unicode-aware text measures that lib/text does not offer (characters are
// scalar values, white space is the Unicode White_Space property). The
// texts must be valid UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "lib/result.h"

namespace vk::memory_detail {

inline std::unexpected<std::string> db_read(std::string_view cause) {
  return fail(fmt::format("DB read: {}", cause));
}
inline std::unexpected<std::string> db_write(std::string_view cause) {
  return fail(fmt::format("DB write: {}", cause));
}

std::string_view trim_end(std::string_view text);
std::size_t char_count(std::string_view text);
// The first `count` characters (all of them when there are fewer).
std::string_view char_prefix(std::string_view text, std::size_t count);

}  // namespace vk::memory_detail
