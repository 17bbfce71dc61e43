// What each decoded press does.
#include "inbox/telegram_adapter/classification.h"
#include "inbox/telegram_adapter/handler_support.h"
#include "inbox/telegram_adapter/settings_panel.h"
#include "inbox/telegram_adapter/views.h"

namespace vk::telegram {

bool run_button_action(const BotDependencies& deps, std::string_view query_id, std::int64_t presser,
                       const CallbackAction& action, const std::optional<MessageRef>& pressed) {
  if (run_explorer_action(deps, presser, action, pressed)) return false;
  if (std::holds_alternative<cb::ToggleSetting>(action) || std::holds_alternative<cb::AdjustSetting>(action) ||
      std::holds_alternative<cb::SetSetting>(action) || std::holds_alternative<cb::CycleBandwidth>(action)) {
    run_setting_press(deps, action, pressed);
    return false;
  }
  if (auto answered = run_classification_action(deps, query_id, presser, action, pressed)) return *answered;
  // The confirmation buttons, and any other press, leave the answer to the frame.
  (void)run_pending_press(deps, action, pressed);
  return false;
}

}  // namespace vk::telegram
