/*
 * Checks how the outcome of an update check is kept in the settings table and read back.
 * `store_update_check` writes a time stamp, an error and the remote release under separate keys;
 * `build_desktop_update_state` and `load_stored_release` turn those keys into a state or an
 * offered release. Some tests go through the writer, others set single keys by hand to reach
 * combinations such as a missing address. Each test has its own temporary database, so nothing
 * stored carries over from one to the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop_update/desktop_update.h"
#include "desktop_update/fake_server.h"
#include "lib/time.h"
#include "storage/settings.h"

namespace vk {
namespace {

using namespace std::chrono;
using StoredStateTest = test::UpdateDbTest;

// The spaces around the phase are deliberate: they show that trimming happens on reading and not
// on writing.
const DesktopUpdateManifest kBeta{" beta ", "0.19.0", "Beta 0.19.0", "https://r/setup.exe",
                                  "2025-06-01"};

TEST_F(StoredStateTest, StoredValuesAreTrimmedAndBlankIsAbsent) {
  ASSERT_TRUE(set_setting(db(), "k1", "  valor \n").has_value());
  // U+3000 is the ideographic space, so blank means Unicode white space and not just ASCII.
  ASSERT_TRUE(set_setting(db(), "k2", " \u3000 ").has_value());
  EXPECT_EQ(read_update_setting(db(), "k1"), "valor");
  EXPECT_EQ(read_update_setting(db(), "k2"), std::nullopt);
  EXPECT_EQ(read_update_setting(db(), "never"), std::nullopt);
}

TEST_F(StoredStateTest, CheckIsDueAfterADayOrWhenTheStampIsUnreadable) {
  const auto now = sys_days(2025y / June / 1) + 12h;
  EXPECT_TRUE(is_update_check_due(db(), now));  // never checked
  // The limit is 86400 seconds and is inclusive: exactly one day is due, while 86399.999 seconds
  // is not. Offsets are taken into account: 13:00+01:00 on 31 May is 12:00 UTC, a day before
  // `now`. Text that is not a time counts as never checked.
  const std::pair<std::string, bool> cases[] = {
      {update_timestamp(now - 86400s), true},
      {update_timestamp(now - 86399s), false},
      {update_timestamp(now - 86399s - 999ms), false},
      {update_timestamp(now + 1h), false},  // a stamp in the future
      {"2025-05-31T13:00:00+01:00", true},  // exactly a day, in another offset
      {"ayer", true},
      {"   ", true},
  };
  for (const auto& [stamp, due] : cases) {
    ASSERT_TRUE(set_setting(db(), kUpdateLastCheckedAt, stamp).has_value());
    EXPECT_EQ(is_update_check_due(db(), now), due) << stamp;
  }
}

TEST_F(StoredStateTest, OutcomesWriteTheirKeysAndStateFollows) {
  // The first member is the error and the second the release found; a check sets one of them, or
  // neither when there is nothing newer.
  ASSERT_TRUE(store_update_check(db(), {std::nullopt, kBeta}).has_value());
  auto state = build_desktop_update_state(db());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_TRUE(state->update_available);
  EXPECT_EQ(state->latest_phase, "beta");  // trimmed when read back
  // The star unwraps the result of the read; what is compared is the optional value inside it.
  EXPECT_EQ(*get_setting(db(), kUpdateRemotePhase), " beta ");  // stored as received
  EXPECT_EQ(state->last_error, std::nullopt);
  ASSERT_TRUE(state->checked_at.has_value());
  EXPECT_TRUE(parse_rfc3339(*state->checked_at).has_value()) << *state->checked_at;

  // A failure keeps the release found before.
  ASSERT_TRUE(store_update_check(db(), {std::string("UPDATE_MANIFEST_HTTP_503"), std::nullopt})
                  .has_value());
  state = build_desktop_update_state(db());
  ASSERT_TRUE(state.has_value()) << state.error();
  EXPECT_TRUE(state->update_available);
  EXPECT_EQ(state->last_error, "UPDATE_MANIFEST_HTTP_503");

  // Success without a newer release empties the five remote values.
  ASSERT_TRUE(store_update_check(db(), {}).has_value());
  // The keys stay in the table with empty text instead of being deleted, so the raw read gives ""
  // and not an absent value. Reading through the trimming function then turns that into absent,
  // which is why the state below has no error.
  for (auto key : {kUpdateLastError, kUpdateRemotePhase, kUpdateRemoteVersion, kUpdateRemoteLabel,
                   kUpdateRemoteDownloadUrl, kUpdateRemotePublishedAt})
    EXPECT_EQ(*get_setting(db(), key), std::optional<std::string>("")) << key;
  state = build_desktop_update_state(db());
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->update_available);
  EXPECT_EQ(state->last_error, std::nullopt);
}

TEST_F(StoredStateTest, StateJsonHasEveryKeyInOrder) {
  ::setenv("VELTRIMAK_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/latest.json", 1);
  // Nothing is stored yet, so every remote field is null, while the local fields come from the
  // build and `manifest_url` from the environment variable. `TearDown` removes that variable
  // again.
  DesktopUpdateState empty = *build_desktop_update_state(db());
  EXPECT_EQ(serialize_desktop_update_state(empty),
            R"({"local_version":"0.18.0","local_label":"Alfa 0.18.0","local_phase":"alfa",)"
            R"("checked_at":null,"update_available":false,"latest_version":null,)"
            R"("latest_label":null,"latest_phase":null,"download_url":null,"published_at":null,)"
            R"("last_error":null,"manifest_url":"http://127.0.0.1:9/latest.json"})");

  // Phase, version and address are enough for an offer. The blank label and the publication date
  // that was never stored then come out as "" instead of null; null is kept for the case without a
  // release.
  const std::pair<std::string_view, std::string> stored[] = {
      {kUpdateLastCheckedAt, "2025-06-01T00:00:00+00:00"},
      {kUpdateRemotePhase, "final"},
      {kUpdateRemoteVersion, "1.0.0"},
      {kUpdateRemoteLabel, "  "},
      {kUpdateRemoteDownloadUrl, "https://r/s.exe"},
  };
  for (const auto& [key, value] : stored) ASSERT_TRUE(set_setting(db(), key, value).has_value());
  EXPECT_EQ(serialize_desktop_update_state(*build_desktop_update_state(db())),
            R"({"local_version":"0.18.0","local_label":"Alfa 0.18.0","local_phase":"alfa",)"
            R"("checked_at":"2025-06-01T00:00:00+00:00","update_available":true,)"
            R"("latest_version":"1.0.0","latest_label":"","latest_phase":"final",)"
            R"("download_url":"https://r/s.exe","published_at":"","last_error":null,)"
            R"("manifest_url":"http://127.0.0.1:9/latest.json"})");
}

TEST_F(StoredStateTest, StoredReleaseNeedsVersionUrlAndPhaseAndMustBeNewer) {
  struct Case {
    const char* label;
    std::string phase, version, url;
    // True and false say whether a release is offered. A string means the call itself must fail
    // with that text.
    std::variant<bool, std::string> expected;  // offered, or the failure
  };
  // Missing or blank parts mean no offer, without an error; the address " " counts as blank. A
  // version that is present but malformed, such as "0.19", is an error instead, so bad data is not
  // mistaken for being up to date.
  const std::vector<Case> cases = {
      {"complete and newer", "beta", "0.19.0", "https://r/s", true},
      {"no version", "beta", "", "https://r/s", false},
      {"no url", "beta", "0.19.0", " ", false},
      {"no phase", "", "0.19.0", "https://r/s", false},
      {"same as the build", "alfa", "0.18.0", "https://r/s", false},
      {"older", "final", "0.17.0", "https://r/s", false},
      {"malformed version", "beta", "0.19", "https://r/s", std::string("Version inválida: 0.19")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // All three keys are written in every case, so no value is left from the case before.
    ASSERT_TRUE(set_setting(db(), kUpdateRemotePhase, c.phase).has_value());
    ASSERT_TRUE(set_setting(db(), kUpdateRemoteVersion, c.version).has_value());
    ASSERT_TRUE(set_setting(db(), kUpdateRemoteDownloadUrl, c.url).has_value());
    auto release = load_stored_release(db());
    if (std::holds_alternative<bool>(c.expected)) {
      ASSERT_TRUE(release.has_value()) << release.error();
      // Two layers: the outer result tells whether reading worked, the inner optional whether
      // there is a release to offer.
      EXPECT_EQ(release->has_value(), std::get<bool>(c.expected));
    } else {
      ASSERT_FALSE(release.has_value());
      EXPECT_EQ(release.error(), std::get<std::string>(c.expected));
      // The state passes on the same failure text instead of showing no update.
      EXPECT_EQ(build_desktop_update_state(db()).error(), std::get<std::string>(c.expected));
    }
  }
}

TEST_F(StoredStateTest, FailedWriteNamesItsKey) {
  // Without the table every write fails. The error names the time stamp's key, so that write is
  // the one whose failure is reported, even though an error text was to be stored as well.
  ASSERT_TRUE(exec(db(), "DROP TABLE app_settings").has_value());
  auto stored = store_update_check(db(), {std::string("x"), std::nullopt});
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(),
            "DB write 'desktop_update_last_checked_at': no such table: app_settings");
}

}  // namespace
}  // namespace vk
