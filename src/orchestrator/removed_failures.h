// The failures a removal settles: a file that failed to go up and that the
// user then removed (itself, or a folder inside the rule's folder that held
// it) is no longer an error once the removal is seen, live or at the look
// after a time nothing watched the folder. A rule folder that is missing,
// or another disk or folder than the one the rule knows, settles nothing.
#pragma once

#include <filesystem>
#include <vector>

#include "orchestrator/orchestrator.h"
#include "storage/db.h"

namespace vk {

// The removals of `paths` seen in the rule's folder, which the caller found
// to be the one the rule knows (or the rule has sent nothing yet): each
// failed file at or below one of them that is gone settles.
void settle_removed_failures(Database& db, const RuleView& rule,
                             const std::vector<std::filesystem::path>& paths);

// At the look after an unwatched time: each failed file of the rule gone
// from its folder settles, while the folder there is the one the rule
// knows, or, for a rule that has sent nothing yet, still holds one of its
// failed files (an empty mount point without its disk holds none).
void settle_failures_while_unwatched(Database& db, const RuleView& rule);

}  // namespace vk
