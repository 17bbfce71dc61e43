// One GET over the HTTP library with bounded waits, for the manifest, the
// installer and its signature. Internal to the desktop-update module.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace vk::update_http {

struct UrlParts {
  std::string origin;  // "https://host[:port]", as the HTTP client takes it
  std::string path;    // "/…" with the query, never empty
};

// Only https, except plain http to 127.0.0.1 (the fake servers of tests).
Result<UrlParts> split_url(std::string_view url);

enum class Stage { NoResponse, Status, Body };

struct FetchFailure {
  Stage stage = Stage::NoResponse;
  int status = 0;       // for Stage::Status
  std::string message;  // for NoResponse and Body
};

struct FetchLimits {
  std::chrono::seconds connect;
  std::chrono::seconds read;
  std::chrono::seconds total;
};

// The whole body of a 2xx answer. Redirects are not followed.
std::expected<std::string, FetchFailure> get(std::string_view url, const FetchLimits& limits);

}  // namespace vk::update_http
