// What the installed rclone can make (its list of backends), how it compares
// files at a remote, and whether a remote just made answers at all.
#include <cstdlib>

#include "lib/logging.h"
#include "lib/text.h"
#include "rclone/accounts.h"
#include "rclone/arguments.h"
#include "rclone/errors.h"
#include "rclone/runner.h"

namespace vk {
namespace {

// Each question is put to rclone by running it and reading what it prints or how it fails. A
// backend list that was read well is kept with no expiry, while what a remote's features say is
// kept per remote for ten minutes, the fallback for a failed run included. A probe that runs out
// of time is noted in `rclone.unanswered`, when there is one, and a failure found there answers a
// later probe without a run.
constexpr std::string_view kTarget = "zadurivud_ivo::rclone";
// rclone's own mark of a backend that keeps no modification time.
constexpr std::uint64_t kNoTimePrecision = 3'153'600'000'000'000'000ull;
constexpr auto kFeaturesKept = std::chrono::minutes(10);

bool told_size_only() {
  const char* value = std::getenv("RCLONE_SIZE_ONLY");
  if (value == nullptr) return false;
  const std::string_view text = value;
  return text == "true" || text == "1" || text == "yes";
}

}  // namespace

// A row such as "  sftp   SSH/SFTP" gives "sftp"; text before the heading is ignored, and output
// without a heading gives an empty list.
std::vector<std::string> parse_backend_list(std::string_view output) {
  std::vector<std::string> names;
  bool listing = false;
  for (std::string_view line : split_lines(output)) {
    if (!listing) {
      listing = line.ends_with("backends:");
      continue;
    }
    // The list ends at the first line that is not one of its indented rows.
    if (!line.starts_with("  ")) {
      // Unindented lines between the heading and the first row are passed over; only after a name
      // was read do they end the list.
      if (!names.empty()) break;
      continue;
    }
    std::string_view row = trim(line);
    const std::size_t blank = row.find_first_of(" \t");
    std::string_view name = row.substr(0, blank);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

Result<std::vector<std::string>> BackendList::get(const RcloneContext& rclone) {
  // Held while rclone runs, so callers that arrive together wait for one run and share its list. A
  // failure stores nothing, and the next call tries again.
  std::lock_guard lock(mutex_);
  if (names_) return *names_;
  const RcloneRun run = rclone.without_password();
  auto out = run_rclone_direct(run, {"help", "backends", "--config", run.config_path});
  if (!out) return fail("Error ejecutando rclone help backends: " + out.error());
  if (!out->success()) return fail(extract_rclone_errors(out->stderr));
  auto names = parse_backend_list(out->stdout);
  if (names.empty()) return fail("rclone help backends no listó ningún proveedor");
  log_info(kTarget, "rclone tiene {} proveedores", names.size());
  names_ = names;
  return names;
}

// Both must be missing: a remote without times that still has a hash gives false.
bool features_compare_by_size_only(const RemoteFeatures& features) {
  return features.Precision >= kNoTimePrecision && features.Hashes.empty();
}

std::optional<std::chrono::nanoseconds> features_time_precision(const RemoteFeatures& features) {
  if (features.Precision >= kNoTimePrecision) return std::nullopt;
  // Values that get here are below the mark, so they fit the signed 64-bit count; 1'000'000'000
  // becomes one second.
  return std::chrono::nanoseconds(features.Precision);
}

bool SizeOnlyRemotes::compares_by_size_only(const RcloneContext& rclone,
                                            const std::string& remote) {
  // The environment setting decides first, and then no rclone run is needed.
  return told_size_only() || features_of(rclone, remote).size_only;
}

std::optional<std::chrono::nanoseconds> SizeOnlyRemotes::time_precision(
    const RcloneContext& rclone, const std::string& remote) {
  return features_of(rclone, remote).precision;
}

SizeOnlyRemotes::Answer SizeOnlyRemotes::features_of(const RcloneContext& rclone,
                                                     const std::string& remote) {
  const auto now = std::chrono::steady_clock::now();
  {
    // Locked for the lookup only, so a slow remote does not hold up the others. Two callers may
    // then ask about the same remote at once, and the later answer replaces the earlier.
    std::lock_guard lock(mutex_);
    if (auto known = answers_.find(remote);
        known != answers_.end() && now - known->second.at < kFeaturesKept)
      return known->second;
  }
  // Stands when the remote cannot be asked or its reply cannot be parsed: size only, one second.
  // Its age counts from before the run.
  Answer answer{true, std::chrono::seconds(1), now};
  if (auto spec = remote_spec(remote, "")) {
    const RcloneRun run = rclone.with_password();
    auto out = run_rclone_direct(run, {"backend", "features", *spec, "--config", run.config_path});
    if (out && out->success()) {
      if (auto features = parse_remote_features(out->stdout)) {
        answer.size_only = features_compare_by_size_only(*features);
        answer.precision = features_time_precision(*features);
      }
    } else {
      log_warn(kTarget, "No se pudo saber cómo compara rclone los archivos de '{}': {}", remote,
               out ? extract_rclone_errors(out->stderr) : out.error());
    }
  }
  std::lock_guard lock(mutex_);
  answers_[remote] = answer;
  return answer;
}

Result<void> probe_remote(const RcloneContext& rclone, const std::string& remote_name) {
  if (rclone.unanswered) {
    if (auto earlier = rclone.unanswered->failure_of(remote_name)) return fail(*earlier);
  }
  auto spec = remote_spec(remote_name, "");
  if (!spec) return fail(spec.error());
  const RcloneRun run = rclone.with_password();
  // One low-level try: a refused connection is an answer too, and it comes
  // at once instead of after rclone's ten.
  auto out = run_rclone_query(
      run, {"lsjson", *spec, "--max-depth", "1", "--dirs-only", "--no-mimetype", "--no-modtime",
            "--low-level-retries", "1", "--config", run.config_path});
  if (!out) return fail("Error ejecutando rclone lsjson: " + out.error());
  // Looked at before the exit status, which after a time limit is whatever the signal left.
  if (out->timed_out) {
    std::string text = rclone_timeout_text(rclone_time_limits().query);
    if (rclone.unanswered) rclone.unanswered->note(remote_name, text);
    return fail(text);
  }
  // The listing itself is not read, so an empty remote passes too.
  if (out->success()) return {};
  const std::string names[] = {*spec, remote_name};
  return fail(humanize_rclone_error(extract_rclone_errors(out->stderr), names));
}

}  // namespace vk
