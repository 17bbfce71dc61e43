/*
 * Decides whether two sync rules would write different local files to the same cloud place, and
 * words the finding for the user. Each target is expanded into the spots it writes to, and the
 * spots of two rules are paired by storage. A pair whose folders meet is excused only when both
 * rules put the same local file at each shared path. The check on save and the scan of stored
 * rules load the rules and the pool members first, then run this one pairwise test.
 */
#include "storage/rule_overlaps.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>

#include "lib/files.h"
#include "lib/path_text.h"
#include "lib/text.h"
#include "storage/pools.h"
#include "storage/rules.h"

namespace vk {
namespace {

using Names = std::vector<std::string>;

// A folder that cannot be resolved is still compared, by its names as written.
Names local_names(const std::string& folder) {
  const std::filesystem::path path(folder);
  return path_names(resolved_path(path).value_or(path));
}

// Compares whole names, so {docs2} does not begin with {docs}, and an empty prefix fits any list.
// The size test must come first: std::equal reads as many names as the prefix has.
bool begins_with(const Names& names, const Names& prefix) {
  return names.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), names.begin());
}

// One place a target's cloud folder lies at.
struct Spot {
  std::string shown;  // the remote or pool the rule names
  std::string storage;
  Names names;         // the folder's names there, in lower case
  Names local_below;   // what the rule's local folder gains to reach the files sent there
  bool whole = false;  // the folder climbs out of its remote's root
};

// The folder's names in its storage in lower case; a local folder as the
// system resolves it.
Names storage_names(const PlaceRoot& root) {
  Names names = root.folder;
  if (root.storage == kLocalStorage) {
    std::filesystem::path path("/");
    for (const std::string& name : root.folder) path /= name;
    names = path_names(resolved_path(path).value_or(path));
  }
  // Lower case comes after resolving, since on a case-sensitive file system a lowered path could
  // name another folder.
  for (std::string& name : names) name = unicode_lower(name);
  return names;
}

// Reads `jbod_id` unchecked when both names are empty, so call it only for a target that has one.
std::string pool_shown(const SyncTarget& target) {
  if (!target.display_name.empty()) return target.display_name;
  return target.remote_name.empty() ? *target.jbod_id : target.remote_name;
}

std::string target_shown(const SyncTarget& target) {
  return target.jbod_id ? pool_shown(target) : target.remote_name;
}

// Where a target writes: the pool itself (so that two rules on one pool
// meet before it has members) and each member's place, or the remote's.
std::vector<Spot> spots_of(const SyncTarget& target, const PoolMemberMap& pools,
                           const RemotePlaces& places) {
  const bool whole = cloud_path_names(target.remote_path).climbs;
  std::vector<Spot> spots;
  const auto add = [&](const std::string& shown, const std::vector<PlaceRoot>& roots) {
    for (const PlaceRoot& root : roots_at(roots, target.remote_path))
      spots.push_back(Spot{shown, root.storage, storage_names(root), root.through, whole});
  };
  if (!target.jbod_id) {
    add(target.remote_name, remote_roots(places, target.remote_name));
    return spots;
  }
  // The control characters set this key apart from ordinary storage names, and the id keeps two
  // pools from matching each other here. A pool that is not in `pools` yields just this spot.
  add(pool_shown(target), {PlaceRoot{"\x1fpool\x1f" + *target.jbod_id, {}, {}, false}});
  if (auto members = pools.find(*target.jbod_id); members != pools.end()) {
    for (const std::string& member : members->second) add(member, remote_roots(places, member));
  }
  return spots;
}

// The rule of the outer remote folder also sends what lies below it there:
// the pair is sound only when the inner rule's local folder is the outer
// one's at the same place (`below`, the inner remote folder's names past the
// outer's).
bool same_local_files(const Names& outer_local, const Names& inner_local, const Names& below) {
  if (inner_local.size() != outer_local.size() + below.size() ||
      !begins_with(inner_local, outer_local))
    return false;
  // `below` is already in lower case, so the local tail is lowered too, while the shared head must
  // match exactly. With outer {home, Docs}, below {work} and inner {home, Docs, Work}, the sizes
  // fit (3 = 2 + 1) and "Work" matches "work". With `below` empty the two local folders must be
  // identical.
  for (std::size_t i = 0; i < below.size(); ++i) {
    if (unicode_lower(inner_local[outer_local.size() + i]) != below[i]) return false;
  }
  return true;
}

Names joined(Names names, const Names& more) {
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

// Equality goes first because equal lists also begin with each other. An empty list, a storage's
// root, holds every other folder there.
std::optional<OverlapKind> overlap_kind(const Names& path, const Names& other_path) {
  if (path == other_path) return OverlapKind::Same;
  if (begins_with(path, other_path)) return OverlapKind::Inside;
  if (begins_with(other_path, path)) return OverlapKind::Holds;
  return std::nullopt;
}

std::string shown_folder(const std::string& path) { return path.empty() ? "/" : path; }

}  // namespace

// Stops at the first clash in target order, so a pair of rules yields one overlap at most, told
// from the side of `rule`.
std::optional<RuleOverlap> rules_overlap(const SyncRule& rule, const SyncRule& other,
                                         const PoolMemberMap& pools, const RemotePlaces& places) {
  const Names local = local_names(rule.source_path);
  const Names other_local = local_names(other.source_path);
  for (const SyncTarget& mine : rule.targets) {
    const std::vector<Spot> spots = spots_of(mine, pools, places);
    for (const SyncTarget& theirs : other.targets) {
      const std::vector<Spot> other_spots = spots_of(theirs, pools, places);
      for (const Spot& at : spots) {
        for (const Spot& other_at : other_spots) {
          if (at.storage != other_at.storage) continue;
          const auto kind = overlap_kind(at.names, other_at.names);
          if (!kind) continue;
          // For Same either side could be the outer one, as `below` is then empty.
          const bool holds = *kind == OverlapKind::Holds;
          const Spot& outer = holds ? at : other_at;
          const Spot& inner = holds ? other_at : at;
          // The offset stays in range because `kind` has shown that the outer names begin the
          // inner ones: {docs} and {docs, work} leave {work}.
          const Names below(inner.names.begin() + static_cast<std::ptrdiff_t>(outer.names.size()),
                            inner.names.end());
          // The pair is harmless when the local folders stand to each other as the cloud folders
          // do. `local_below` is added first, so that what is compared is the local folder whose
          // files land at that spot. A folder that climbs above its root is never excused,
          // whatever its local folder.
          if (!at.whole && !other_at.whole &&
              same_local_files(joined(holds ? local : other_local, outer.local_below),
                               joined(holds ? other_local : local, inner.local_below), below))
            continue;
          return RuleOverlap{other.id,
                             other.name,
                             at.shown,
                             shown_folder(mine.remote_path),
                             shown_folder(theirs.remote_path),
                             *kind,
                             other_at.shown};
        }
      }
    }
  }
  return std::nullopt;
}

std::optional<std::string> cloud_folder_error(const SyncRule& rule) {
  for (const SyncTarget& target : rule.targets) {
    if (cloud_path_names(target.remote_path).climbs)
      return fmt::format("la carpeta en la nube '{}' de '{}' sube por encima de su raíz",
                         target.remote_path, target_shown(target));
  }
  return std::nullopt;
}

// Targets are compared by position and by their stored text, so a new order counts as a change,
// and so does "/docs" for "/Docs". A new `display_name` does not.
bool changes_destinations(const SyncRule& rule, const std::optional<SyncRule>& before) {
  // Equal sizes also keep `before->targets[i]` in range in the loop.
  if (!before || before->source_path != rule.source_path ||
      before->targets.size() != rule.targets.size())
    return true;
  for (std::size_t i = 0; i < rule.targets.size(); ++i) {
    const SyncTarget& now = rule.targets[i];
    const SyncTarget& then = before->targets[i];
    if (now.remote_name != then.remote_name || now.remote_path != then.remote_path ||
        now.jbod_id != then.jbod_id)
      return true;
  }
  return false;
}

std::string describe_overlap(const RuleOverlap& overlap) {
  std::string_view relation;
  switch (overlap.kind) {
    case OverlapKind::Same:
      relation = "es la misma que la carpeta";
      break;
    case OverlapKind::Inside:
      relation = "está dentro de la carpeta";
      break;
    case OverlapKind::Holds:
      relation = "contiene la carpeta";
      break;
  }
  if (overlap.other_place.empty() || overlap.other_place == overlap.place)
    return fmt::format(
        "la carpeta en la nube '{}' de '{}' {} '{}' de la regla '{}', que envía allí "
        "otros archivos",
        overlap.path, overlap.place, relation, overlap.other_path, overlap.other_name);
  return fmt::format(
      "la carpeta en la nube '{}' de '{}' {} '{}' de '{}', de la regla '{}', que envía allí "
      "otros archivos ('{}' y '{}' guardan en el mismo sitio)",
      overlap.path, overlap.place, relation, overlap.other_path, overlap.other_place,
      overlap.other_name, overlap.place, overlap.other_place);
}

// One failed query fails the whole load, since a pool with its members left out would hide
// overlaps.
Result<PoolMemberMap> load_pool_member_map(Database& db) {
  auto pools = list_jbods(db);
  if (!pools) return fail(pools.error());
  PoolMemberMap map;
  for (const JbodRow& pool : *pools) {
    auto members = get_jbod_members(db, pool.id);
    if (!members) return fail(members.error());
    // Makes the entry before any member is added, so an empty pool is in the map too.
    auto& names = map[pool.id];
    for (const JbodMemberRow& member : *members) names.push_back(member.remote_name);
  }
  return map;
}

Result<std::optional<RuleOverlap>> overlap_on_save(Database& db, const SyncRule& rule,
                                                   const RemotePlaces& places) {
  auto rules = load_sync_rules(db);
  if (!rules) return fail(rules.error());
  std::optional<SyncRule> before;
  if (auto stored = std::ranges::find(*rules, rule.id, &SyncRule::id); stored != rules->end())
    before = *stored;
  // Lets a rule that already overlaps be renamed or switched off without being stopped by the old
  // overlap.
  if (!changes_destinations(rule, before)) return std::optional<RuleOverlap>{};
  auto pools = load_pool_member_map(db);
  if (!pools) return fail(pools.error());
  // Disabled rules are compared too, as the load does not filter on `enabled`.
  for (const SyncRule& other : *rules) {
    // Without this the rule would be compared with its own stored row.
    if (other.id == rule.id) continue;
    if (auto overlap = rules_overlap(rule, other, *pools, places)) return overlap;
  }
  return std::optional<RuleOverlap>{};
}

Result<std::vector<std::pair<SyncRule, RuleOverlap>>> stored_rule_overlaps(
    Database& db, const RemotePlaces& places) {
  auto rules = load_sync_rules(db);  // newest first
  if (!rules) return fail(rules.error());
  auto pools = load_pool_member_map(db);
  if (!pools) return fail(pools.error());
  std::vector<std::pair<SyncRule, RuleOverlap>> pairs;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    // Starting past `i` gives each pair once and no rule with itself: three rules give (0,1),
    // (0,2) and (1,2).
    for (std::size_t j = i + 1; j < rules->size(); ++j) {
      if (auto overlap = rules_overlap((*rules)[i], (*rules)[j], *pools, places))
        pairs.emplace_back((*rules)[i], std::move(*overlap));
    }
  }
  return pairs;
}

}  // namespace vk
