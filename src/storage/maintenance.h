// Whole-database work: the integrity check and the wipe of every table.
#pragma once

#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk {

// True when SQLite reports the file sound; false (with an ERROR) otherwise.
Result<bool> check_integrity(Database& db);

// Empties every table of the program (foreign keys off meanwhile) and
// compacts the file. Stops at the first failing statement; those before it
// stay in effect.
Result<void> wipe_all_tables(Database& db);

}  // namespace vk
