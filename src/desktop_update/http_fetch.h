// The updater's GET over the program's HTTP client, for the manifest, the
// installer and its signature, with its failure told by stage. Internal to
// the desktop-update module.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace vk::update_http {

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
  std::optional<std::uint64_t> max_body = std::nullopt;  // a longer body is a Body failure
};

// The whole body of a 2xx answer. Redirects are not followed.
std::expected<std::string, FetchFailure> get(std::string_view url, const FetchLimits& limits);

}  // namespace vk::update_http
