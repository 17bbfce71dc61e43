/*
 * Asks rclone for the files below a remote folder or for the configured remotes, and turns its
 * standard output into records. Both listings check that the run took place before they read what
 * it printed, and give a failed run back as a Spanish error text.
 */
#include "lib/logging.h"
#include "lib/text.h"
#include "rclone/accounts.h"
#include "rclone/errors.h"
#include "rclone/runner.h"
#include "records/rclone_answers.h"

namespace vk {
namespace {

// rclone's exit code for a path that is not there.
constexpr std::int32_t kDirectoryNotFound = 3;

}  // namespace

Result<std::vector<RemoteFileInfo>> list_files_below(const RcloneRun& run, const std::string& spec,
                                                     bool with_times) {
  std::vector<std::string> args = {"lsjson", spec, "-R", "--files-only", "--no-mimetype"};
  if (!with_times) args.push_back("--no-modtime");
  args.insert(args.end(), {"--config", run.config_path});
  auto listed = run_rclone_query(run, args);
  if (!listed) return fail(listed.error());
  // Checked before the exit code, since a run cut off by the limit says nothing about the folder.
  if (listed->timed_out) return fail(rclone_timeout_text(rclone_time_limits().query));
  // Has to come before the general failure check: a missing folder yields an empty list, which the
  // caller cannot tell from an empty folder.
  if (listed->exit_code == kDirectoryNotFound) return std::vector<RemoteFileInfo>{};
  if (!listed->success()) return fail(humanize_rclone_error(extract_rclone_errors(listed->stderr)));
  return parse_remote_file_list(listed->stdout);
}

std::vector<RemoteEntry> parse_remote_listing(std::string_view output) {
  std::vector<RemoteEntry> remotes;
  for (std::string_view raw : split_lines(output)) {
    std::string_view line = trim(raw);
    // Splits at the first colon: "nube: drive" gives "nube" and "drive". A line without a colon,
    // or with nothing before it, is skipped rather than failing the listing.
    std::size_t colon = line.find(':');
    if (line.empty() || colon == std::string_view::npos) continue;
    std::string_view name = trim(line.substr(0, colon));
    if (name.empty()) continue;
    remotes.push_back({std::string(name), std::string(trim(line.substr(colon + 1)))});
  }
  return remotes;
}

Result<std::vector<RemoteEntry>> list_remotes(const RcloneContext& rclone) {
  const RcloneRun run = rclone.with_password();
  auto out = run_rclone_direct(run, {"listremotes", "--long", "--config", run.config_path});
  if (!out) return fail("Error ejecutando rclone listremotes: " + out.error());
  if (!out->success()) return fail(humanize_rclone_error(out->stderr));
  auto remotes = parse_remote_listing(out->stdout);
  log_info("zadurivud_ivo::rclone", "Encontrados {} remotes configurados", remotes.size());
  return remotes;
}

}  // namespace vk
