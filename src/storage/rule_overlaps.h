// Rules whose cloud folders meet: in one storage (a pool counting as each of
// its members, a remote as the place it finally stands for), one rule's
// remote folder is the other's, lies inside it or holds it. Such a pair is
// sound only when both send the same local file to every remote path they
// share (the same local and remote folders, or both folders at the same
// place below the other's, as ~/Docs → /Docs and ~/Docs/Work →
// /Docs/Work); otherwise one rule's uploads overwrite, and its
// removals delete, the other's copies.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "records/remote_place.h"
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
  std::string place;       // the remote, or the pool, the rule's folder lies on
  std::string path;        // the rule's remote folder there
  std::string other_path;  // the other rule's
  OverlapKind kind = OverlapKind::Same;
  std::string other_place;  // where the other rule's folder lies; empty: `place`
};

// The members of each pool, by pool id.
using PoolMemberMap = std::map<std::string, std::vector<std::string>>;

// Where `rule` would send other local files into `other`'s cloud folder;
// none when their folders never meet in a storage or when both send the
// same local file to each remote path they share. A remote is where
// `places` puts it (records/remote_place.h; a remote it does not name is a
// storage of its own). Remote folders are resolved lexically and compared
// name by name in Unicode lower case (many cloud drives find names in any
// case); local folders, the rules' own and those of the local file system
// as a storage, as the system resolves them. A folder that climbs above its
// remote's root counts as that whole storage.
std::optional<RuleOverlap> rules_overlap(const SyncRule& rule, const SyncRule& other,
                                         const PoolMemberMap& pools, const RemotePlaces& places);

// "la carpeta en la nube '/../x' de 'rA' sube por encima de su raíz" for the
// first target whose cloud folder has a ".." too many; none when none has.
std::optional<std::string> cloud_folder_error(const SyncRule& rule);

// Whether a save of `rule` over the stored `before` (none: a new rule)
// changes where it sends: its local folder or its targets.
bool changes_destinations(const SyncRule& rule, const std::optional<SyncRule>& before);

// What the user reads of it: "la carpeta en la nube '/' de 'JBOD 1' contiene
// la carpeta '/Docs' de la regla 'Trabajo', que envía allí otros archivos";
// for folders on two remotes of one storage, "… la carpeta '/Docs' de 's2',
// de la regla 'Trabajo', que envía allí otros archivos ('s1' y 's2' guardan
// en el mismo sitio)".
std::string describe_overlap(const RuleOverlap& overlap);

Result<PoolMemberMap> load_pool_member_map(Database& db);

// For a save of `rule`: the first stored rule (another id) it overlaps,
// unless the save keeps the stored rule's folder and targets as they were.
Result<std::optional<RuleOverlap>> overlap_on_save(Database& db, const SyncRule& rule,
                                                   const RemotePlaces& places);

// Every overlapping pair among the stored rules, once each: the newer rule
// with what it overlaps of the older one.
Result<std::vector<std::pair<SyncRule, RuleOverlap>>> stored_rule_overlaps(
    Database& db, const RemotePlaces& places);

}  // namespace vk
