// Desktop update: the build's own version record, the release manifest, the
// comparison of releases, the outcome of each check kept in the settings
// store, and the download, verification and start of a newer installer.
//
// The IPC command bodies (`get_desktop_update_state`, `check_desktop_update`,
// `install_desktop_update`) are thin wrappers over the functions below.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "records/json_conventions.h"
#include "storage/db.h"

namespace vk {

// ---- records -------------------------------------------------------------------

enum class ReleasePhase { Alfa, Beta, Final };

struct LocalVersionMeta {
  std::string phase;
  std::string version;
  std::string label;
};

// The manifest body and, once stored, the known newer release.
struct DesktopUpdateManifest {
  std::string phase;
  std::string version;
  std::string label;
  std::string download_url;
  std::string published_at;  // never interpreted
};

struct DesktopUpdateState {
  std::string local_version;
  std::string local_label;
  std::string local_phase;
  std::optional<std::string> checked_at;
  bool update_available = false;
  std::optional<std::string> latest_version;
  std::optional<std::string> latest_label;
  std::optional<std::string> latest_phase;
  std::optional<std::string> download_url;
  std::optional<std::string> published_at;
  std::optional<std::string> last_error;
  std::string manifest_url;
};

template <>
struct RecordSpec<LocalVersionMeta> {
  static constexpr std::string_view name = "LocalVersionMeta";
  static constexpr auto fields = std::tuple{
      field("phase", &LocalVersionMeta::phase),
      field("version", &LocalVersionMeta::version),
      field("label", &LocalVersionMeta::label),
  };
};

template <>
struct RecordSpec<DesktopUpdateManifest> {
  static constexpr std::string_view name = "DesktopUpdateManifest";
  static constexpr auto fields = std::tuple{
      field("phase", &DesktopUpdateManifest::phase),
      field("version", &DesktopUpdateManifest::version),
      field("label", &DesktopUpdateManifest::label),
      field("download_url", &DesktopUpdateManifest::download_url),
      field("published_at", &DesktopUpdateManifest::published_at),
  };
};

template <>
struct RecordSpec<DesktopUpdateState> {
  static constexpr std::string_view name = "DesktopUpdateState";
  static constexpr auto fields = std::tuple{
      field("local_version", &DesktopUpdateState::local_version),
      field("local_label", &DesktopUpdateState::local_label),
      field("local_phase", &DesktopUpdateState::local_phase),
      field("checked_at", &DesktopUpdateState::checked_at),
      field("update_available", &DesktopUpdateState::update_available),
      field("latest_version", &DesktopUpdateState::latest_version),
      field("latest_label", &DesktopUpdateState::latest_label),
      field("latest_phase", &DesktopUpdateState::latest_phase),
      field("download_url", &DesktopUpdateState::download_url),
      field("published_at", &DesktopUpdateState::published_at),
      field("last_error", &DesktopUpdateState::last_error),
      field("manifest_url", &DesktopUpdateState::manifest_url),
  };
};

// Compact JSON, every key present, in declaration order.
std::string serialize_desktop_update_state(const DesktopUpdateState& state);

// ---- versions --------------------------------------------------------------------

struct ReleaseVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  auto operator<=>(const ReleaseVersion&) const = default;
};

// The version record carried by this build (read anew on every call).
Result<LocalVersionMeta> load_local_version_meta();
// Three dot-separated numbers, each an optional "+" and ASCII digits.
Result<ReleaseVersion> parse_release_version(std::string_view text);
// "alfa", "beta" or "final" after trimming and lower-casing.
Result<ReleasePhase> parse_release_phase(std::string_view text);
// Newer by version numbers; phases decide only between equal versions.
Result<bool> is_newer_release(const DesktopUpdateManifest& release, const LocalVersionMeta& build);
Result<bool> is_newer_release(const DesktopUpdateManifest& release);

// ---- stored state ------------------------------------------------------------------

inline constexpr std::string_view kUpdateLastCheckedAt = "desktop_update_last_checked_at";
inline constexpr std::string_view kUpdateLastError = "desktop_update_last_error";
inline constexpr std::string_view kUpdateRemotePhase = "desktop_update_remote_phase";
inline constexpr std::string_view kUpdateRemoteVersion = "desktop_update_remote_version";
inline constexpr std::string_view kUpdateRemoteLabel = "desktop_update_remote_label";
inline constexpr std::string_view kUpdateRemoteDownloadUrl = "desktop_update_remote_download_url";
inline constexpr std::string_view kUpdateRemotePublishedAt = "desktop_update_remote_published_at";

inline constexpr std::chrono::seconds kUpdateCheckInterval{86400};

// Trimmed stored value; absent when missing, blank or unreadable.
std::optional<std::string> read_update_setting(Database& db, std::string_view key);
// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits as needed.
std::string update_timestamp(std::chrono::system_clock::time_point when);
bool is_update_check_due(Database& db);
bool is_update_check_due(Database& db, std::chrono::system_clock::time_point now);

// A failed check carries its error; a successful one the newer release, if any.
struct UpdateCheckOutcome {
  std::optional<std::string> error;
  std::optional<DesktopUpdateManifest> release;
};
Result<void> store_update_check(Database& db, const UpdateCheckOutcome& outcome);
// The stored release when it is newer than this build.
Result<std::optional<DesktopUpdateManifest>> load_stored_release(Database& db);
Result<DesktopUpdateState> build_desktop_update_state(Database& db);

// ---- network ------------------------------------------------------------------------

inline constexpr std::string_view kManifestUrlEnv = "VELTRIMAK_UPDATE_MANIFEST_URL";

// VELTRIMAK_UPDATE_MANIFEST_URL when set, else the build's manifest URL.
std::string manifest_url();

// Every request gives up after these, so a stalled server cannot hold a
// command for ever.
struct UpdateHttpLimits {
  std::chrono::seconds connect_timeout{10};
  std::chrono::seconds read_timeout{30};     // silence between two reads
  std::chrono::seconds manifest_total{60};
  std::chrono::seconds download_total{1800};
};

// Uses connection #2 under its lock only around the reads and writes, never
// across the request. Failures of the manifest are stored, not returned.
Result<DesktopUpdateState> check_desktop_update(SharedDb& db, bool force,
                                                const UpdateHttpLimits& limits = {});

// ---- installing -----------------------------------------------------------------------

struct InstallOptions {
  std::string public_key_hex;       // Ed25519, 64 hex digits; empty refuses every installer
  std::filesystem::path updates_dir;  // per-user, created 0700
  UpdateHttpLimits limits;
};

// The build's publisher key and $XDG_CACHE_HOME (else ~/.cache)/Veltrimak/updates.
InstallOptions default_install_options();

// "Veltrimak_Setup_{phase}_{version}.exe".
std::string installer_file_name(const DesktopUpdateManifest& release);

// Downloads the installer and its detached signature ("<download_url>.sig",
// 64 raw bytes), and puts the installer in place only when the signature
// verifies; returns its path.
Result<std::filesystem::path> download_installer(const DesktopUpdateManifest& release,
                                                 const InstallOptions& options);
// Starts `path` with the single argument "/S" in a session of its own,
// without a shell, and does not wait for it.
Result<void> launch_installer(const std::filesystem::path& path);

// The whole install: stored release, download, verification, start, then
// `request_exit(0)`.
Result<void> install_desktop_update(SharedDb& db, const InstallOptions& options,
                                    const std::function<void(int)>& request_exit);

}  // namespace vk
