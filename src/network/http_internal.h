// Pieces of the HTTP client shared by its files; not for other modules.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace vk::http_detail {

struct Target {
  std::string origin;  // "https://host[:port]", as the library's client takes it
  std::string path;    // "/…" with the query, never empty
};

// Applies the address policy: https, or plain http to 127.0.0.1 only; no
// credentials, blanks or backslashes. The error names the address masked.
Result<Target> split_url(std::string_view url);

// The address a redirect's Location points to, seen from `from`.
std::string resolve_location(const Target& from, std::string_view location);

}  // namespace vk::http_detail
