/*
 * Covers the pure parts of the updater, which need neither database nor server: reading versions
 * and phases, deciding whether a release is newer than the build, naming the installer file and
 * formatting time stamps. Comparison builds on the two readers, so their failure texts are
 * expected to come through it unchanged. Most tests are tables of inputs whose expected value is
 * either a result or a failure.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "desktop_update/desktop_update.h"

namespace vk {
namespace {

using namespace std::chrono;

TEST(ReleaseVersionTest, ReadsThreeNumbersOrFailsWithTheWholeText) {
  struct Case {
    std::string text;
    std::optional<ReleaseVersion> expected;
  };
  // One leading plus and leading zeros are accepted, so "+1.2.3" reads as 1, 2, 3. Each number
  // must fit in 32 unsigned bits: 4294967295 is the largest, and one more is refused. White space
  // is not trimmed here, unlike in phases.
  const std::vector<Case> cases = {
      {"0.18.0", ReleaseVersion{0, 18, 0}},
      {"+1.2.3", ReleaseVersion{1, 2, 3}},
      {"01.002.4294967295", ReleaseVersion{1, 2, 4294967295u}},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1..3", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"1.2.3 ", std::nullopt},
      {"", std::nullopt},
      {"+.1.2", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.+-2.3", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_release_version(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      // The message quotes the entire input, not just the part that failed to read.
      EXPECT_EQ(parsed.error(), "Version inválida: " + c.text);
    }
  }
}

TEST(ReleasePhaseTest, TrimsAndLowerCases) {
  EXPECT_EQ(parse_release_phase("alfa"), ReleasePhase::Alfa);
  EXPECT_EQ(parse_release_phase(" Beta "), ReleasePhase::Beta);
  // U+00A0 is the no-break space, so trimming covers more than ASCII white space.
  EXPECT_EQ(parse_release_phase("\u00a0FINAL\n"), ReleasePhase::Final);
  // The error shows the phase after trimming and lower-casing: " RC " is reported as "rc".
  EXPECT_EQ(parse_release_phase(" RC ").error(), "Fase de versión no soportada: rc");
  EXPECT_EQ(parse_release_phase("alpha").error(), "Fase de versión no soportada: alpha");
}

TEST(ReleaseComparisonTest, NumbersFirstThenPhases) {
  const LocalVersionMeta alfa{"alfa", "0.18.0", "Alfa 0.18.0"};
  struct Case {
    std::string phase, version;
    std::variant<bool, std::string> expected;  // newer, or the failure text
  };
  // The phase is read only when the numbers are equal. That is why the unknown phase "rc" passes
  // with 0.19.0, where the number already decides, but fails with 0.18.0, where it would have to
  // be ranked. Among equal numbers the build's "alfa" is below both "beta" and "final".
  const std::vector<Case> cases = {
      {"alfa", "0.18.0", false},
      {" Beta ", "0.18.0", true},
      {"final", "0.18.0", true},
      {"alfa", "0.18.1", true},
      {"alfa", "0.17.9", false},
      {"final", "0.17.9", false},  // phases only decide between equal versions
      {"rc", "0.19.0", true},
      {"rc", "0.18.0", std::string("Fase de versión no soportada: rc")},
      {"alfa", "0.18", std::string("Version inválida: 0.18")},
  };
  for (const auto& c : cases) {
    auto newer = is_newer_release({c.phase, c.version, "L", "https://x/y", ""}, alfa);
    if (std::holds_alternative<bool>(c.expected)) {
      ASSERT_TRUE(newer.has_value()) << c.version << " " << newer.error();
      EXPECT_EQ(*newer, std::get<bool>(c.expected)) << c.phase << " " << c.version;
    } else {
      ASSERT_FALSE(newer.has_value());
      EXPECT_EQ(newer.error(), std::get<std::string>(c.expected));
    }
  }
  // Numbers, not texts: 1.10.0 is newer than 1.9.0.
  EXPECT_EQ(is_newer_release({"alfa", "1.10.0", "", "", ""}, {"alfa", "1.9.0", ""}), true);
  // A broken build record is reported too.
  EXPECT_EQ(is_newer_release({"alfa", "1.0.0", "", "", ""}, {"alfa", "x", ""}).error(),
            "Version inválida: x");
}

// The expected values are literals, so raising the build's version means changing them here, as
// well as in the other tests that compare against 0.18.0.
TEST(ReleaseComparisonTest, TheBuildCarriesItsOwnRecord) {
  auto meta = load_local_version_meta();
  ASSERT_TRUE(meta.has_value()) << meta.error();
  EXPECT_EQ(meta->phase, "alfa");
  EXPECT_EQ(meta->version, "0.18.0");
  EXPECT_EQ(meta->label, "Alfa 0.18.0");
}

TEST(InstallerNameTest, PhaseAndVersionAreMadeSafe) {
  // Both parts are trimmed and the phase is lower-cased; then each character other than an ASCII
  // letter or digit becomes one underscore. In "rc-1/../x" the four characters "/../" give four
  // underscores, so no path separator survives. An accented letter gives one underscore, although
  // it takes two bytes in UTF-8.
  const std::pair<DesktopUpdateManifest, std::string> cases[] = {
      {{"Beta", "0.19.0", "", "", ""}, "Veltrimak_Setup_beta_0_19_0.exe"},
      {{" Final ", " 1.2.3 ", "", "", ""}, "Veltrimak_Setup_final_1_2_3.exe"},
      {{"rc-1/../x", "2.0.0", "", "", ""}, "Veltrimak_Setup_rc_1____x_2_0_0.exe"},
      {{"\u00e9t\u00e9", "2.0.0", "", "", ""}, "Veltrimak_Setup__t__2_0_0.exe"},
  };
  for (const auto& [release, name] : cases) EXPECT_EQ(installer_file_name(release), name);
}

TEST(UpdateTimestampTest, WritesOnlyTheFractionDigitsNeeded) {
  const sys_days day = 2025y / March / 1;
  const auto base = day + 9h + 15min + 2s;
  // The fraction has 0, 3, 6 or 9 digits, the shortest group that loses nothing: 120 ms is written
  // ".120", not ".12".
  EXPECT_EQ(update_timestamp(base), "2025-03-01T09:15:02+00:00");
  EXPECT_EQ(update_timestamp(base + 120ms), "2025-03-01T09:15:02.120+00:00");
  EXPECT_EQ(update_timestamp(base + 123456us), "2025-03-01T09:15:02.123456+00:00");
  EXPECT_EQ(update_timestamp(base + 123456789ns), "2025-03-01T09:15:02.123456789+00:00");
}

}  // namespace
}  // namespace vk
