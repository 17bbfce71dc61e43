// The outcome of the last check as the settings store keeps it, and the
// state record built from it.
#include <fmt/format.h>

#include <array>
#include <cstdlib>

#include "desktop_update/desktop_update.h"
#include "lib/text.h"
#include "lib/time.h"
#include "storage/settings.h"

namespace vk {

std::optional<std::string> read_update_setting(Database& db, std::string_view key) {
  auto stored = get_setting(db, key);
  // The first test covers a failed read, the second a key that has no value.
  if (!stored || !*stored) return std::nullopt;
  std::string_view trimmed = trim(**stored);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string update_timestamp(std::chrono::system_clock::time_point when) {
  return rfc3339_utc_offset(when);
}

bool is_update_check_due(Database& db) {
  return is_update_check_due(db, std::chrono::system_clock::now());
}

bool is_update_check_due(Database& db, std::chrono::system_clock::time_point now) {
  auto stored = read_update_setting(db, kUpdateLastCheckedAt);
  if (!stored) return true;
  auto checked = parse_rfc3339(*stored);
  // A timestamp that cannot be parsed counts as never checked, and the next store_update_check
  // overwrites it.
  if (!checked) return true;
  // The bound is inclusive: after a check at 12:00:00 the next is due from 12:00:00 a day later,
  // and not at 11:59:59.
  return now - *checked >= kUpdateCheckInterval;
}

// A failed check writes only its time and its error, so a release found earlier stays stored and
// can still be offered. The time moves on in both cases, so a failure also starts a new interval.
Result<void> store_update_check(Database& db, const UpdateCheckOutcome& outcome) {
  std::vector<std::pair<std::string_view, std::string>> writes;
  writes.emplace_back(kUpdateLastCheckedAt, update_timestamp(std::chrono::system_clock::now()));
  if (outcome.error) {
    writes.emplace_back(kUpdateLastError, *outcome.error);
  } else {
    writes.emplace_back(kUpdateLastError, "");
    // When there is no newer release, the empty fields of this default record replace the stored
    // ones. load_stored_release then finds no version and reports none.
    const DesktopUpdateManifest none;
    const DesktopUpdateManifest& r = outcome.release ? *outcome.release : none;
    writes.emplace_back(kUpdateRemotePhase, r.phase);
    writes.emplace_back(kUpdateRemoteVersion, r.version);
    writes.emplace_back(kUpdateRemoteLabel, r.label);
    writes.emplace_back(kUpdateRemoteDownloadUrl, r.download_url);
    writes.emplace_back(kUpdateRemotePublishedAt, r.published_at);
  }
  for (const auto& [key, value] : writes) {
    if (auto written = set_setting(db, key, value); !written)
      return fail(fmt::format("DB write '{}': {}", key, written.error()));
  }
  return {};
}

Result<std::optional<DesktopUpdateManifest>> load_stored_release(Database& db) {
  auto phase = read_update_setting(db, kUpdateRemotePhase);
  auto version = read_update_setting(db, kUpdateRemoteVersion);
  auto label = read_update_setting(db, kUpdateRemoteLabel);
  auto url = read_update_setting(db, kUpdateRemoteDownloadUrl);
  auto published = read_update_setting(db, kUpdateRemotePublishedAt);
  // Version, address and phase are required; a missing label or publication date does not hide the
  // release.
  if (!version || !url || !phase) return std::optional<DesktopUpdateManifest>{};
  DesktopUpdateManifest release{*phase, *version, label.value_or(""), *url,
                                published.value_or("")};
  // Compared again on every load, because the build may have changed since the check. A stored
  // 0.18.0 stops being offered once the build is 0.18.0 in the same phase. A version that does not
  // parse is an error here, not an absent release.
  auto newer = is_newer_release(release);
  if (!newer) return fail(newer.error());
  if (!*newer) return std::optional<DesktopUpdateManifest>{};
  return std::optional<DesktopUpdateManifest>(std::move(release));
}

// The release fields are filled only when load_stored_release finds something newer; otherwise
// they stay absent and update_available stays false.
Result<DesktopUpdateState> build_desktop_update_state(Database& db) {
  auto local = load_local_version_meta();
  if (!local) return fail(local.error());
  auto release = load_stored_release(db);
  if (!release) return fail(release.error());
  DesktopUpdateState state;
  state.local_version = local->version;
  state.local_label = local->label;
  state.local_phase = local->phase;
  state.checked_at = read_update_setting(db, kUpdateLastCheckedAt);
  if (*release) {
    const auto& r = **release;
    state.update_available = true;
    state.latest_version = r.version;
    state.latest_label = r.label;
    state.latest_phase = r.phase;
    state.download_url = r.download_url;
    state.published_at = r.published_at;
  }
  state.last_error = read_update_setting(db, kUpdateLastError);
  state.manifest_url = manifest_url();
  return state;
}

std::string manifest_url() {
  const char* value = std::getenv(std::string(kManifestUrlEnv).c_str());
  // A variable that is set but empty counts as unset.
  if (value != nullptr && *value != '\0') return value;
  return VK_UPDATE_MANIFEST_URL;
}

}  // namespace vk
