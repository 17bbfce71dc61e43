// `check_desktop_update`: the due test, the manifest request and the stored
// outcome.
#include <fmt/format.h>

#include "desktop_update/desktop_update.h"
#include "desktop_update/http_fetch.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "network/reply_limits.h"

namespace vk {
namespace {

constexpr std::string_view kLogTarget = "zadurivud_ivo::commands";

bool blank(std::string_view text) { return trim(text).empty(); }

// The manifest, or the error text that the check stores.
Result<DesktopUpdateManifest> fetch_manifest(const UpdateHttpLimits& limits) {
  using update_http::Stage;
  auto body = update_http::get(manifest_url(), {limits.connect_timeout, limits.read_timeout,
                                                limits.manifest_total, kUpdateManifestMaxBytes});
  if (!body) {
    const auto& f = body.error();
    switch (f.stage) {
      case Stage::NoResponse: return fail(fmt::format("UPDATE_MANIFEST_UNREACHABLE: {}", f.message));
      // The status goes into the stored text: a 404 becomes UPDATE_MANIFEST_HTTP_404.
      case Stage::Status: return fail(fmt::format("UPDATE_MANIFEST_HTTP_{}", f.status));
      case Stage::Body: return fail(fmt::format("UPDATE_MANIFEST_INVALID: {}", f.message));
    }
  }
  std::string_view text = *body;
  // A UTF-8 byte order mark is three bytes and no part of the record, so it goes before the text
  // is read.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  auto manifest = read_record_text<DesktopUpdateManifest>(text);
  if (!manifest) return fail(fmt::format("UPDATE_MANIFEST_INVALID: {}", manifest.error()));
  // A field of spaces alone counts as missing, as `blank` trims first.
  if (blank(manifest->version) || blank(manifest->label) || blank(manifest->phase) ||
      blank(manifest->download_url))
    return fail("UPDATE_MANIFEST_INCOMPLETE");
  return manifest;
}

// The write and the read back share one hold of the lock, so the state returned reflects this
// outcome and not another check's.
Result<DesktopUpdateState> store_and_report(SharedDb& shared, const UpdateCheckOutcome& outcome) {
  return with_db(shared, [&](Database& db) -> Result<DesktopUpdateState> {
    if (auto stored = store_update_check(db, outcome); !stored) return fail(stored.error());
    return build_desktop_update_state(db);
  });
}

}  // namespace

Result<DesktopUpdateState> check_desktop_update(SharedDb& shared, bool force,
                                                const UpdateHttpLimits& limits) {
  // `force` skips the due test altogether. The lock is held for that test but not during the
  // request, so a slow server does not block other users of the database.
  const bool go = force || with_db(shared, [](Database& db) { return is_update_check_due(db); });
  if (!go) return with_db(shared, [](Database& db) { return build_desktop_update_state(db); });

  auto manifest = fetch_manifest(limits);
  // A failed fetch is not a failed command: its text is stored as the outcome, and the caller gets
  // the state built after it.
  if (!manifest) {
    log_warn(kLogTarget, "Autoupdate desktop: {}", manifest.error());
    return store_and_report(shared, {manifest.error(), std::nullopt});
  }
  auto newer = is_newer_release(*manifest);
  // An error from the comparison returns at once, and no outcome is stored.
  if (!newer) return fail(newer.error());
  return store_and_report(
      shared, {std::nullopt, *newer ? std::optional(*manifest) : std::nullopt});
}

}  // namespace vk
