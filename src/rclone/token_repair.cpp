#include <mutex>

#include "lib/logging.h"
#include "rclone/accounts.h"
#include "rclone/config_commands.h"
#include "rclone/drive_oauth.h"

namespace vk {

Result<void> refresh_remote_token(const RcloneContext& rclone, const std::string& remote_name) {
  constexpr std::string_view kTarget = "zadurivud_ivo::rclone";
  log_info(kTarget, "Refrescando token para remote: {}", remote_name);

  // rclone rewrites the whole of rclone.conf for a new token: two repairs at
  // once (remotes asked side by side, jobs of two remotes) would each write
  // what they read, and the later one would drop the other's token.
  static std::mutex one_rewrite;
  std::lock_guard lock(one_rewrite);
  auto dump = config_dump(rclone);
  if (!dump) return fail("No se pudo leer config de rclone: " + dump.error());
  if (!dump->contains(remote_name))
    return fail(fmt::format("Remote '{}' no encontrado en config", remote_name));
  if (setting_text(*dump, remote_name, "type") != "drive")
    return fail(fmt::format("El remote '{}' no es de tipo Google Drive", remote_name));

  auto token_text = extract_token_json(*dump, remote_name);
  if (!token_text)
    return fail(fmt::format("No se encontró token para el remote '{}'", remote_name));
  auto refresh_token = extract_token_field(*token_text, "refresh_token");
  if (!refresh_token)
    return fail(fmt::format("No se pudo extraer refresh_token del remote '{}'", remote_name));
  log_debug(kTarget, "Refresh token actual extraído (len={})", refresh_token->size());

  auto tokens = refresh_drive_tokens(*refresh_token);
  if (!tokens) return fail("Fallo al refrescar token OAuth: " + tokens.error());
  log_info(kTarget, "Token refrescado exitosamente para '{}', nuevo expiry: {}", remote_name,
           tokens->expires_at);

  if (auto stored = create_drive_remote_with_tokens(rclone, remote_name, tokens->access_token,
                                                    tokens->refresh_token);
      !stored)
    return fail(stored.error());
  log_info(kTarget, "Remote '{}' actualizado con nuevo token refrescado", remote_name);
  return {};
}

}  // namespace vk
