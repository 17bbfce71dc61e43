#include "crypto/crypto.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "rclone/accounts.h"
#include "rclone/arguments.h"
#include "rclone/errors.h"
#include "rclone/paths.h"
#include "rclone/process.h"
#include "rclone/runner.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::rclone";

}  // namespace

std::string optional_text(const std::optional<std::uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string optional_text(const std::optional<std::string>& value) {
  return value ? fmt::format("Some(\"{}\")", *value) : std::string("None");
}

Result<RemoteSpaceInfo> rclone_about(const std::string& remote_name, const std::string& config_path,
                                     const std::optional<std::string>& config_password) {
  auto spec = remote_spec(remote_name, "");
  if (!spec) return fail(spec.error());
  ProcessRequest request{rclone_program().string(),
                         {"about", *spec, "--json", "--config", config_path},
                         {},
                         std::nullopt};
  if (config_password) request.env.emplace_back("RCLONE_CONFIG_PASS", *config_password);

  log_debug(kTarget, "Ejecutando rclone about {} --json", remote_name);
  auto out = run_process(request);
  if (!out) return fail("Error ejecutando rclone about: " + out.error());
  if (out->exit_code != 0) return fail(humanize_rclone_error(utf8_lossy(out->stderr)));
  auto info = parse_remote_space_info(utf8_lossy(out->stdout));
  if (!info) return fail("Error parseando JSON de rclone about: " + info.error());
  log_info(kTarget, "Espacio de '{}': total={} bytes, usado={} bytes", remote_name,
           optional_text(info->total), optional_text(info->used));
  return info;
}

Result<RemoteSpaceInfo> get_remote_space(const std::string& remote_name) {
  const std::string config_path = get_rclone_config_path_text();
  auto password = get_config_password();
  const std::optional<std::string> config_password =
      password ? std::optional<std::string>(*password) : std::nullopt;

  auto first = rclone_about(remote_name, config_path, config_password);
  if (first || !is_auth_error(first.error())) return first;

  log_warn(kTarget,
           "Error 401 detectado en get_remote_space para '{}', intentando refrescar token...",
           remote_name);
  if (auto repaired = refresh_remote_token(remote_name); !repaired) {
    log_error(kTarget, "No se pudo refrescar el token para '{}': {}", remote_name,
              repaired.error());
    return first;
  }
  log_info(kTarget, "Token refrescado exitosamente, reintentando get_remote_space...");
  return rclone_about(remote_name, config_path, config_password);
}

}  // namespace vk
