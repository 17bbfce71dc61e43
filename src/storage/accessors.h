// The typed accessors of every table, for the modules that use several.
// Each table has its header (rules, pools, tasks, pending deletions, the
// record of what was sent, file index, event log, whole-database work);
// settings keep theirs in storage/settings.h.
#pragma once

#include "storage/deletions.h"
#include "storage/event_logs.h"
#include "storage/file_index.h"
#include "storage/maintenance.h"
#include "storage/pools.h"
#include "storage/rules.h"
#include "storage/sent_record.h"
#include "storage/tasks.h"
