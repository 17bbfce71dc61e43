// What a removal meets of the runs in flight: the runs that may still send
// a removed path (its deletion waits for their end), the deletions that the
// record's notes of what runs handed to rclone add to a removal, and the
// noted files that went while nothing watched.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orchestrator/orchestrator.h"
#include "orchestrator/removals.h"
#include "storage/sent_notes.h"

namespace vk {

// The rule's runs that run now or wait to retry and may send `path` (a
// file; for a folder, also every path below it), oldest first, `ended`
// left out: an upload of it or below it, a folder copy of it or below it,
// and a copy of a folder above it whose list holds it (its notes of the
// folder `folder_id` name that copy's task).
std::vector<QueueTask> runs_sending(Database& db, const RuleView& rule,
                                    const std::filesystem::path& path, DeletionKind kind,
                                    std::int64_t folder_id, std::string_view ended = {});

// The removal of `path`, stored to wait for the first of those runs; none
// when no run may send it.
std::optional<PendingDeletion> deletion_waiting_for_runs(Database& db, const RuleView& rule,
                                                         const std::filesystem::path& path,
                                                         DeletionKind kind,
                                                         std::int64_t folder_id);

// The deletions the `Sending` notes of the folder `folder_id` make for a
// removal of `path` (a file, or a folder's files): one per cloud path of a
// note that fits the rule as it is now, as an entry would, with the target
// it went under. A note of a cloud path `plan` already deletes joins that
// deletion instead (`PlannedDeletion::notes`).
std::vector<std::pair<const SyncTarget*, PlannedDeletion>> noted_deletions(
    Database& db, const RuleView& rule, const std::filesystem::path& path, DeletionKind kind,
    std::int64_t folder_id, std::vector<PlannedDeletion>& plan);

// The files of the rule's folder `folder_id` that a run noted it was
// sending and that are gone now (or no longer regular files), the rule's
// filter applied: what they left at the remote goes as any removal's.
std::vector<std::string> noted_files_gone(Database& db, const RuleView& rule,
                                          std::int64_t folder_id);

// A removal under a strategy that does not mirror it: the notes of the
// removed file (or of the folder's files that are gone) go.
void forget_notes_removed(Database& db, const RuleView& rule, const std::filesystem::path& path,
                          bool folder, std::int64_t folder_id);

}  // namespace vk
