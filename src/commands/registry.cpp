/*
 * Fills one command table by handing it to each subsystem's register function in turn. The calls
 * return nothing, so no failure is reported here, and a subsystem left out of the list has none of
 * its commands in the table.
 */
#include "commands/registry.h"

#include "commands/account_commands.h"
#include "commands/ai_commands.h"
#include "commands/assistant_commands.h"
#include "commands/backup_commands.h"
#include "commands/chat_history_commands.h"
#include "commands/drive_auth_commands.h"
#include "commands/index_commands.h"
#include "commands/language_commands.h"
#include "commands/link_commands.h"
#include "commands/link_status_commands.h"
#include "commands/maintenance_commands.h"
#include "commands/pool_commands.h"
#include "commands/settings_commands.h"
#include "commands/sync_commands.h"
#include "commands/telegram_commands.h"
#include "commands/update_commands.h"

namespace vk {

void register_all_commands(CommandTable& table) {
  register_settings_commands(table);
  register_pool_commands(table);
  register_maintenance_commands(table);
  register_account_commands(table);
  register_drive_auth_commands(table);
  register_sync_commands(table);
  // The rule commands have no include of their own name above: rule_commands.cpp defines this
  // function and includes sync_commands.h, as this file does.
  register_rule_commands(table);
  register_update_commands(table);
  register_index_commands(table);
  register_language_commands(table);
  register_link_status_commands(table);
  register_link_commands(table);
  register_backup_commands(table);
  register_ai_commands(table);
  register_chat_history_commands(table);
  register_assistant_commands(table);
  register_telegram_commands(table);
}

}  // namespace vk
