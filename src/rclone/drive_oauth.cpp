/*
 * Keeps one process-wide pair of Google OAuth callbacks behind a mutex and forwards calls to them;
 * a callback that is not set gives the kMissing error.
 */
#include "rclone/drive_oauth.h"

#include <mutex>

namespace vk {
namespace {

constexpr const char* kMissing = "Google OAuth no disponible en este programa";

std::mutex mutex;
DriveOAuth installed;

// Returns a copy so the lock is released before a callback runs: a slow token renewal then blocks
// no other caller.
DriveOAuth current() {
  std::lock_guard lock(mutex);
  return installed;
}

}  // namespace

void set_drive_oauth(DriveOAuth oauth) {
  std::lock_guard lock(mutex);
  installed = std::move(oauth);
}

Result<DriveOAuthClient> drive_oauth_client() {
  auto oauth = current();
  if (!oauth.client) return fail(kMissing);
  return oauth.client();
}

Result<QuilmTokens> refresh_drive_tokens(const std::string& refresh_token) {
  auto oauth = current();
  if (!oauth.refresh) return fail(kMissing);
  return oauth.refresh(refresh_token);
}

}  // namespace vk
