// The build's version record and the comparison of releases.
#include <fmt/format.h>

#include <vector>

#include "desktop_update/desktop_update.h"
#include "lib/text.h"

namespace vk {
namespace {

// The version record of this build, as it ships.
constexpr std::string_view kLocalVersionText = R"json({
  "phase": "alfa",
  "version": "0.18.0",
  "label": "Alfa 0.18.0",
  "changelog_version": 18
}
)json";

// One leading plus is dropped: "+7" gives 7, while "++7" fails on the second sign. Leading zeros
// are accepted, so "007" is also 7.
std::optional<std::uint32_t> parse_version_piece(std::string_view piece) {
  if (piece.starts_with('+')) piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so the 64-bit value cannot wrap however long the text is.
    // 4294967295 passes and 4294967296 is refused.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string serialize_desktop_update_state(const DesktopUpdateState& state) {
  return write_compact(state);
}

Result<LocalVersionMeta> load_local_version_meta() {
  auto meta = read_record_text<LocalVersionMeta>(kLocalVersionText);
  if (!meta) return fail(fmt::format("Desktop version meta: {}", meta.error()));
  return meta;
}

// Splits at the dots and needs exactly three numbers. An empty piece, as in "1..3" or "1.2.",
// fails in parse_version_piece, and so does a space, since nothing is trimmed here.
Result<ReleaseVersion> parse_release_version(std::string_view text) {
  std::vector<std::uint32_t> numbers;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = text.find('.', start);
    // For the last piece `dot` is npos, and npos - start is still at least the length left, so
    // substr runs to the end.
    auto number = parse_version_piece(text.substr(start, dot - start));
    if (!number) return fail(fmt::format("Version inválida: {}", text));
    numbers.push_back(*number);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (numbers.size() != 3) return fail(fmt::format("Version inválida: {}", text));
  return ReleaseVersion{numbers[0], numbers[1], numbers[2]};
}

Result<ReleasePhase> parse_release_phase(std::string_view text) {
  std::string phase(trim(text));
  for (char& c : phase)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (phase == "alfa") return ReleasePhase::Alfa;
  if (phase == "beta") return ReleasePhase::Beta;
  if (phase == "final") return ReleasePhase::Final;
  return fail(fmt::format("Fase de versión no soportada: {}", phase));
}

// 0.19.0 alfa is newer than 0.18.0 final, and 0.18.0 beta is newer than 0.18.0 alfa; an equal
// version and phase is not newer. An unsupported phase is therefore an error only when the
// versions match.
Result<bool> is_newer_release(const DesktopUpdateManifest& release, const LocalVersionMeta& build) {
  auto remote = parse_release_version(release.version);
  if (!remote) return fail(remote.error());
  auto local = parse_release_version(build.version);
  if (!local) return fail(local.error());
  // The defaulted comparison goes through major, minor and patch in declaration order.
  if (*remote != *local) return *remote > *local;
  auto remote_phase = parse_release_phase(release.phase);
  if (!remote_phase) return fail(remote_phase.error());
  auto local_phase = parse_release_phase(build.phase);
  if (!local_phase) return fail(local_phase.error());
  // Relies on the order of the ReleasePhase enumerators, Alfa before Beta before Final.
  return *remote_phase > *local_phase;
}

Result<bool> is_newer_release(const DesktopUpdateManifest& release) {
  auto build = load_local_version_meta();
  if (!build) return fail(build.error());
  return is_newer_release(release, *build);
}

}  // namespace vk
