// Mirrors a local removal on one remote: rclone `deletefile`, outcome logged
// only (no row, no retry).
#include "lib/logging.h"
#include "orchestrator/orchestrator.h"
#include "rclone/runner.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator";

}  // namespace

void propagate_delete(const std::string& remote_spec, const std::string& config_path) {
  auto run = run_rclone({"deletefile", remote_spec}, config_path, std::nullopt, "");
  if (!run) {
    log_warn(kTarget, "Error ejecutando deletefile: {}", run.error());
  } else if (run->success) {
    log_info(kTarget, "Eliminación propagada: {}", remote_spec);
  } else {
    log_warn(kTarget, "Error propagando eliminación: {}", run->stderr);
  }
}

}  // namespace vk
