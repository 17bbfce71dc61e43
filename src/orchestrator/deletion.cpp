// Mirrors a local removal on one remote: rclone `deletefile`, outcome logged
// only (no row, no retry).
#include "lib/logging.h"
#include "orchestrator/orchestrator.h"
#include "rclone/runner.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

}  // namespace

void propagate_delete(const RcloneContext& rclone, const std::string& remote_spec) {
  auto run = run_rclone(rclone.without_password(), {"deletefile", remote_spec}, "");
  if (!run) {
    log_warn(kTarget, "Error ejecutando deletefile: {}", run.error());
  } else if (run->success) {
    log_info(kTarget, "Eliminación propagada: {}", remote_spec);
  } else {
    log_warn(kTarget, "Error propagando eliminación: {}", run->stderr);
  }
}

}  // namespace vk
