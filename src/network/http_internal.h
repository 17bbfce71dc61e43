// Pieces of the HTTP client shared by its files; not for other modules.
#pragma once

#include <string>
#include <string_view>

#include "lib/result.h"

namespace vk::http_detail {

// An address read apart, as the library's client is made from it: the
// scheme chooses a TLS client or a plain one, which connects to host and
// port; nothing is read again from the text.
struct Target {
  std::string scheme;     // "https", or "http" for 127.0.0.1
  std::string host;       // a name, an IPv4 address, or an IPv6 address without brackets
  int port = 0;           // the address's own, else the scheme's
  std::string authority;  // "host[:port]" as written (IPv6 in brackets): the Host header
  std::string origin;     // "scheme://authority"
  std::string path;       // "/…" with the query, never empty
};

// Applies the address policy: https, or plain http to 127.0.0.1 only; no
// credentials, blanks or backslashes; an IPv6 host only as a plain address
// in brackets. The error names the address masked.
Result<Target> split_url(std::string_view url);

// The address a redirect's Location points to, seen from `from`.
std::string resolve_location(const Target& from, std::string_view location);

}  // namespace vk::http_detail
