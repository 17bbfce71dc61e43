// One HTTPS request at a time to an outside service: the Google token
// endpoint here and the providers' account look-ups of the rclone driver.
// Every call makes a new client and drops it; certificates are verified
// against the system's store. Each outside address has a default and an
// environment override `VELTRIMAK_<NAME>_URL` (a loopback server in tests).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace vk {

// The override in `env_name` when it is set and not empty, else `fallback`.
std::string service_url(const char* env_name, std::string_view fallback);

enum class HttpMethod { Get, Post, Patch };

struct HttpRequest {
  HttpMethod method = HttpMethod::Get;
  std::string url;  // "https://host[:port][/path][?query]" ("http" for loopback tests)
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string content_type;  // with a body
  // The path and query are already percent-encoded and go out byte for
  // byte; otherwise the client re-encodes the query's reserved characters.
  bool url_encoded = false;
};

struct HttpReply {
  int status = 0;
  std::string reason;  // the status line's phrase, such as "Unauthorized"
  std::string body;
  bool ok() const { return status >= 200 && status <= 299; }
};

// The reply, whatever its status; the error is the client's text for a
// request that got no reply (bad address, connection, TLS, time-out).
Result<HttpReply> send_http(const HttpRequest& request);

// `base` (a service address, maybe with a path of its own) followed by
// `path_and_query`, with one "/" between them.
std::string join_url(std::string_view base, std::string_view path_and_query);

// application/x-www-form-urlencoded, fields in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace vk
