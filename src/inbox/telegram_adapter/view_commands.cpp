// The commands that open the explorer and the settings panel.
#include "inbox/telegram_adapter/settings_panel.h"
#include "inbox/telegram_adapter/views.h"

namespace vk::telegram {

void open_explorer_command(const BotDependencies& deps, std::int64_t chat, std::int64_t user) {
  // The inbox alone is the starting list, so the explorer still opens when the host has no
  // database.
  std::vector<ExplorerRoot> roots{inbox_root(deps.config->inbox_dir)};
  if (SharedDbPtr db = deps.host->database())
    roots = with_db(*db, [&](Database& d) { return build_explorer_roots(d, deps.config->inbox_dir); });
  if (roots.empty()) {
    (void)deps.bot->send_message(chat, "❌ No hay carpetas configuradas. Crea reglas de sincronización primero.",
                                 ParseMode::None);
    return;
  }
  // Drawn before the session takes `roots` by move, after which the list can no longer be read
  // here.
  const InlineKeyboard keyboard = render_root_selector(roots);
  {
    // The lock covers the map write and ends before the message is sent, so a slow request does
    // not hold up other handlers.
    std::lock_guard lock(deps.explorer_sessions->mutex);
    ExplorerSession session;
    session.roots = std::move(roots);
    // Sessions are keyed by user, not chat: opening the explorer again replaces that user's
    // earlier session.
    deps.explorer_sessions->sessions[user] = std::move(session);
  }
  (void)deps.bot->send_message(chat, kSelectorText, ParseMode::MarkdownV2, &keyboard);
}

void send_settings_panel(const BotDependencies& deps, std::int64_t chat) {
  auto [text, keyboard] = render_settings_panel(*deps.host);
  (void)deps.bot->send_message(chat, text, ParseMode::MarkdownV2, &keyboard);
}

}  // namespace vk::telegram
