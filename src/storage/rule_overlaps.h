// Rules whose cloud folders meet: on one remote (a pool counting as each of
// its members), one rule's remote folder is the other's, lies inside it or
// holds it. Such a pair is sound only when both send the same local file to
// every remote path they share (the same local and remote folders, or both
// folders at the same place below the other's, as ~/Docs → /Docs and
// ~/Docs/Work → /Docs/Work); otherwise one rule's uploads overwrite, and its
// removals delete, the other's copies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "records/sync_rule.h"
#include "storage/sqlite.h"

namespace vk {

enum class OverlapKind {
  Same,    // the rule's remote folder is the other's
  Inside,  // it lies inside the other's
  Holds,   // it holds the other's
};

struct RuleOverlap {
  std::string other_id;
  std::string other_name;
  std::string place;       // the remote, or the pool, where both folders lie
  std::string path;        // the rule's remote folder there
  std::string other_path;  // the other rule's
  OverlapKind kind = OverlapKind::Same;
};

// The members of each pool, by pool id.
using PoolMemberMap = std::map<std::string, std::vector<std::string>>;

// Where `rule` would send other local files into `other`'s cloud folder;
// none when their folders never meet on a remote or when both send the same
// local file to each remote path they share. Remote folders are compared
// name by name in Unicode lower case (many cloud drives find names in any
// case), local folders as the system resolves them.
std::optional<RuleOverlap> rules_overlap(const SyncRule& rule, const SyncRule& other,
                                         const PoolMemberMap& pools);

// Whether a save of `rule` over the stored `before` (none: a new rule)
// changes where it sends: its local folder or its targets.
bool changes_destinations(const SyncRule& rule, const std::optional<SyncRule>& before);

// What the user reads of it: "la carpeta en la nube '/' de 'JBOD 1' contiene
// la carpeta '/Docs' de la regla 'Trabajo', que envía allí otros archivos".
std::string describe_overlap(const RuleOverlap& overlap);

Result<PoolMemberMap> load_pool_member_map(Database& db);

// For a save of `rule`: the first stored rule (another id) it overlaps,
// unless the save keeps the stored rule's folder and targets as they were.
Result<std::optional<RuleOverlap>> overlap_on_save(Database& db, const SyncRule& rule);

// Every overlapping pair among the stored rules, once each: the newer rule
// with what it overlaps of the older one.
Result<std::vector<std::pair<SyncRule, RuleOverlap>>> stored_rule_overlaps(Database& db);

}  // namespace vk
