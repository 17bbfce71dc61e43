#include "commands/registry.h"

namespace vk {

void register_all_commands(CommandTable& table) {
  (void)table;  // subsystems add their register calls here
}

}  // namespace vk
