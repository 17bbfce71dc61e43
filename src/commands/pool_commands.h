// Storage pools: listing with live space figures, create, rename, delete,
// membership, and the default pool seeded at the first start and after a
// factory reset.
#pragma once

#include "commands/dispatcher.h"
#include "storage/sqlite.h"

namespace vk {

// Seeds "jbod_1" "JBOD 1" when no pool exists. Never fails.
void ensure_default_jbod(Database& db);

void register_pool_commands(CommandTable& table);

}  // namespace vk
