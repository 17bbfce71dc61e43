// How the rclone driver matches its needles ("ERROR", "quota", ...) in the
// texts that rclone prints.
#pragma once

#include <string>
#include <string_view>

namespace vk::rclone_text {

// Lower-cased for substring tests against ASCII needles. Full Unicode
// lower-casing maps only one non-ASCII character onto an ASCII letter (the
// Kelvin sign to "k"), so ASCII folding plus that one case gives the same
// matches without a case table.
std::string lower_for_matching(std::string_view text);

bool contains(std::string_view text, std::string_view needle);

}  // namespace vk::rclone_text
