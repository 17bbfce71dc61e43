#include "commands/registry.h"

#include "commands/settings_commands.h"

namespace vk {

void register_all_commands(CommandTable& table) {
  register_settings_commands(table);
}

}  // namespace vk
