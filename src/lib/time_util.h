// UTC time stamps in the one text form the program prints them in.
#pragma once

#include <chrono>
#include <string>

namespace vk {

// RFC 3339 in UTC with six fractional digits: "2026-03-01T08:15:02.123456Z".
std::string rfc3339_utc_micros(std::chrono::system_clock::time_point when);
std::string rfc3339_utc_now_micros();

// RFC 3339 in UTC with the offset written "+00:00" and the fraction of the
// second in 0, 3, 6 or 9 digits, the fewest that show it exactly:
// "2026-03-01T09:15:02.123456700+00:00", "2026-03-01T09:15:02+00:00".
std::string rfc3339_utc_offset(std::chrono::system_clock::time_point when);

}  // namespace vk
