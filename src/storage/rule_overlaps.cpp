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

// A remote folder's names: '/' and '\' separate, empty and "." names go.
Names remote_names(std::string_view path) {
  Names names;
  std::size_t start = 0;
  while (start <= path.size()) {
    const std::size_t end = std::min(path.find_first_of("/\\", start), path.size());
    const std::string_view name = path.substr(start, end - start);
    if (!name.empty() && name != ".") names.push_back(unicode_lower(name));
    start = end + 1;
  }
  return names;
}

Names local_names(const std::string& folder) {
  const std::filesystem::path path(folder);
  return path_names(resolved_path(path).value_or(path));
}

bool begins_with(const Names& names, const Names& prefix) {
  return names.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), names.begin());
}

// The remotes a target writes to: a pool's members, and the pool itself, so
// that two rules on one pool meet before it has members.
Names remotes_of(const SyncTarget& target, const PoolMemberMap& pools) {
  if (!target.jbod_id) return {target.remote_name};
  Names remotes{"\x1fpool\x1f" + *target.jbod_id};
  if (auto members = pools.find(*target.jbod_id); members != pools.end())
    remotes.insert(remotes.end(), members->second.begin(), members->second.end());
  return remotes;
}

// Where the two targets write to one remote, as the user knows it: the pool
// they share, else the shared remote; none when they share none.
std::optional<std::string> shared_place(const SyncTarget& a, const SyncTarget& b,
                                        const PoolMemberMap& pools) {
  if (a.jbod_id && b.jbod_id && *a.jbod_id == *b.jbod_id) {
    if (!a.display_name.empty()) return a.display_name;
    return a.remote_name.empty() ? *a.jbod_id : a.remote_name;
  }
  const Names theirs = remotes_of(b, pools);
  for (const std::string& remote : remotes_of(a, pools)) {
    if (!remote.starts_with('\x1f') && std::ranges::find(theirs, remote) != theirs.end())
      return remote;
  }
  return std::nullopt;
}

// The rule of the outer remote folder also sends what lies below it there:
// the pair is sound only when the inner rule's local folder is the outer
// one's at the same place (`below`, the inner remote folder's names past the
// outer's).
bool same_local_files(const Names& outer_local, const Names& inner_local, const Names& below) {
  if (inner_local.size() != outer_local.size() + below.size() ||
      !begins_with(inner_local, outer_local))
    return false;
  for (std::size_t i = 0; i < below.size(); ++i) {
    if (unicode_lower(inner_local[outer_local.size() + i]) != below[i]) return false;
  }
  return true;
}

std::string shown_folder(const std::string& path) { return path.empty() ? "/" : path; }

}  // namespace

std::optional<RuleOverlap> rules_overlap(const SyncRule& rule, const SyncRule& other,
                                         const PoolMemberMap& pools) {
  const Names local = local_names(rule.source_path);
  const Names other_local = local_names(other.source_path);
  for (const SyncTarget& mine : rule.targets) {
    for (const SyncTarget& theirs : other.targets) {
      const auto place = shared_place(mine, theirs, pools);
      if (!place) continue;
      const Names path = remote_names(mine.remote_path);
      const Names other_path = remote_names(theirs.remote_path);
      OverlapKind kind;
      if (path == other_path)
        kind = OverlapKind::Same;
      else if (begins_with(path, other_path))
        kind = OverlapKind::Inside;
      else if (begins_with(other_path, path))
        kind = OverlapKind::Holds;
      else
        continue;
      const bool holds = kind == OverlapKind::Holds;
      const Names& outer = holds ? path : other_path;
      const Names& inner = holds ? other_path : path;
      const Names below(inner.begin() + static_cast<std::ptrdiff_t>(outer.size()), inner.end());
      if (same_local_files(holds ? local : other_local, holds ? other_local : local, below))
        continue;
      return RuleOverlap{other.id,
                         other.name,
                         *place,
                         shown_folder(mine.remote_path),
                         shown_folder(theirs.remote_path),
                         kind};
    }
  }
  return std::nullopt;
}

bool changes_destinations(const SyncRule& rule, const std::optional<SyncRule>& before) {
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
  return fmt::format(
      "la carpeta en la nube '{}' de '{}' {} '{}' de la regla '{}', que envía allí "
      "otros archivos",
      overlap.path, overlap.place, relation, overlap.other_path, overlap.other_name);
}

Result<PoolMemberMap> load_pool_member_map(Database& db) {
  auto pools = list_jbods(db);
  if (!pools) return fail(pools.error());
  PoolMemberMap map;
  for (const JbodRow& pool : *pools) {
    auto members = get_jbod_members(db, pool.id);
    if (!members) return fail(members.error());
    auto& names = map[pool.id];
    for (const JbodMemberRow& member : *members) names.push_back(member.remote_name);
  }
  return map;
}

Result<std::optional<RuleOverlap>> overlap_on_save(Database& db, const SyncRule& rule) {
  auto rules = load_sync_rules(db);
  if (!rules) return fail(rules.error());
  std::optional<SyncRule> before;
  if (auto stored = std::ranges::find(*rules, rule.id, &SyncRule::id); stored != rules->end())
    before = *stored;
  if (!changes_destinations(rule, before)) return std::optional<RuleOverlap>{};
  auto pools = load_pool_member_map(db);
  if (!pools) return fail(pools.error());
  for (const SyncRule& other : *rules) {
    if (other.id == rule.id) continue;
    if (auto overlap = rules_overlap(rule, other, *pools)) return overlap;
  }
  return std::optional<RuleOverlap>{};
}

Result<std::vector<std::pair<SyncRule, RuleOverlap>>> stored_rule_overlaps(Database& db) {
  auto rules = load_sync_rules(db);  // newest first
  if (!rules) return fail(rules.error());
  auto pools = load_pool_member_map(db);
  if (!pools) return fail(pools.error());
  std::vector<std::pair<SyncRule, RuleOverlap>> pairs;
  for (std::size_t i = 0; i < rules->size(); ++i) {
    for (std::size_t j = i + 1; j < rules->size(); ++j) {
      if (auto overlap = rules_overlap((*rules)[i], (*rules)[j], *pools))
        pairs.emplace_back((*rules)[i], std::move(*overlap));
    }
  }
  return pairs;
}

}  // namespace vk
