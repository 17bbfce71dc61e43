/*
 * Runs one GET through the program's HTTP client and hands back the body of a 2xx answer, or else
 * the stage at which the request failed.
 */
#include "desktop_update/http_fetch.h"

#include "network/http_client.h"

namespace vk::update_http {

std::expected<std::string, FetchFailure> get(std::string_view url, const FetchLimits& limits) {
  HttpOptions options;
  options.connect_timeout = limits.connect;
  options.read_timeout = limits.read;
  options.write_timeout = limits.read;
  options.total_timeout = limits.total;
  options.max_body_bytes = limits.max_body;
  auto reply = http_send(http_get(std::string(url)), options);
  if (!reply) {
    const HttpError& error = reply.error();
    // The client's error may carry a status. Outside 200 to 299 the status itself is the failure;
    // zero counts as no answer, and a 2xx as a body that failed.
    if (error.status != 0 && (error.status < 200 || error.status > 299))
      return std::unexpected(FetchFailure{Stage::Status, error.status, {}});
    if (error.status == 0)
      return std::unexpected(FetchFailure{Stage::NoResponse, 0, error.message});
    return std::unexpected(FetchFailure{Stage::Body, error.status, error.message});
  }
  if (!reply->ok()) return std::unexpected(FetchFailure{Stage::Status, reply->status, {}});
  return std::move(reply->body);
}

}  // namespace vk::update_http
