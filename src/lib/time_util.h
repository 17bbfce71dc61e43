// UTC time stamps in the one text form the program prints them in.
#pragma once

#include <chrono>
#include <string>

namespace vk {

// RFC 3339 in UTC with six fractional digits: "2026-03-01T08:15:02.123456Z".
std::string rfc3339_utc_micros(std::chrono::system_clock::time_point when);
std::string rfc3339_utc_now_micros();

}  // namespace vk
