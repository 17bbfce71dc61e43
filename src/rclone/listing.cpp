#include "lib/logging.h"
#include "lib/text.h"
#include "rclone/accounts.h"
#include "rclone/errors.h"
#include "rclone/runner.h"

namespace vk {

std::vector<RemoteEntry> parse_remote_listing(std::string_view output) {
  std::vector<RemoteEntry> remotes;
  for (std::string_view raw : split_lines(output)) {
    std::string_view line = trim(raw);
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
