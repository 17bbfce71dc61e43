// Pieces shared by the provider calls of the cloud module; not for others.
#pragma once

#include <string>
#include <string_view>

#include "ai_engine/cloud.h"
#include "network/reply_limits.h"

namespace vk::cloud_detail {

// A longer body ends the call like a reply that broke off (`unfinished`).
inline HttpOptions options_for(const CloudWaits& waits) {
  HttpOptions options = http_waits(waits.connect, waits.transfer);
  options.total_timeout = waits.total;
  options.max_body_bytes = kProviderReplyMaxBytes;
  return options;
}

// A call that did not end with a whole reply: nothing arrived (`fallback`),
// a 2xx body broke off (an unreadable reply), or another status whose body
// broke off (mapped on its status alone).
inline std::string unfinished(const HttpError& error, std::string_view label,
                              std::string_view fallback) {
  if (error.status == 0) return std::string(fallback);
  if (error.status >= 200 && error.status <= 299) return "AI_PROVIDER_RESPONSE_INVALID";
  HttpReply reply;
  reply.status = error.status;
  return map_provider_error(reply, label, fallback);
}

}  // namespace vk::cloud_detail
