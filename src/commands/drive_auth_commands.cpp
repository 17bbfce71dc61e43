#include "commands/drive_auth_commands.h"

#include "commands/desktop_services.h"
#include "lib/logging.h"
#include "quilm/oauth.h"

namespace vk {

namespace {

Answer authorize_google_drive(const CallContext& c) {
  // The consent page goes through the same checked opener as every other
  // address; a browser that does not start shows as the wait's time-out.
  auto desktop = c.require<DesktopServices>();
  auto tokens = authorize_drive_full_access([desktop](const std::string& url) { (void)desktop->open_url(url); });
  if (!tokens) return fail(tokens.error());
  log_info("zadurivud_ivo::commands", "Google Drive autorizado para clúster");
  return Json{{"access_token", tokens->access_token},
              {"expires_at", tokens->expires_at},
              {"refresh_token", tokens->refresh_token}}
      .dump();
}

}  // namespace

void register_drive_auth_commands(CommandTable& table) {
  table.add("authorize_google_drive", RunMode::Async, authorize_google_drive);
}

}  // namespace vk
