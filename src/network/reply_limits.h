// How much the program takes from an outside host in one reply, and from the
// outside texts that end up stored and sent on. Every JSON reply is read
// whole into memory and parsed, so each kind gets a bound well above what
// the service really sends and far below what would hurt the machine; a
// longer body ends the request as that call's own failure. Streamed
// downloads (model files, received Telegram files, the update installer)
// go to disk and are not bounded here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "network/http_client.h"

namespace vk {

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;

// A chat completion or generateContent answer, and a provider's model list.
inline constexpr std::uint64_t kProviderReplyMaxBytes = 4 * kMiB;
// Google's token endpoint, the account's "about" and the e-mail look-ups of
// the other storage providers: a few hundred bytes each.
inline constexpr std::uint64_t kAccountReplyMaxBytes = 64 * kKiB;
// A Drive application-data reply: a file listing or a file's content (the
// command queue, the session, the configuration backup).
inline constexpr std::uint64_t kDriveReplyMaxBytes = 8 * kMiB;
// A Bot API method's JSON (getUpdates brings at most 100 updates).
inline constexpr std::uint64_t kBotApiReplyMaxBytes = 4 * kMiB;
// The desktop-update manifest: a handful of short texts.
inline constexpr std::uint64_t kUpdateManifestMaxBytes = 64 * kKiB;

// A remote `ai_chat` message: it is stored in the thread and sent again with
// every later prompt.
inline constexpr std::size_t kRemoteChatMessageMaxBytes = 32 * kKiB;
// A translated value longer than both this many times its source text and
// the floor below is no translation but a runaway answer.
inline constexpr std::size_t kTranslationGrowthFactor = 16;
inline constexpr std::size_t kTranslationFloorBytes = 1024;

// The default request options with the body bounded to `max_bytes`, ended
// early when `stop` is requested.
inline HttpOptions bounded_reply(std::uint64_t max_bytes, std::stop_token stop = {}) {
  HttpOptions options = http_stopping_on(std::move(stop));
  options.max_body_bytes = max_bytes;
  return options;
}

}  // namespace vk
