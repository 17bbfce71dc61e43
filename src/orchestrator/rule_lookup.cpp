// The rule look-up of every event: the stored rule, less its targets on
// disabled remotes. Read afresh each time; nothing is cached.
#include <algorithm>

#include "orchestrator/orchestrator.h"
#include "storage/accessors.h"
#include "storage/settings.h"

namespace vk {

std::vector<std::string> read_disabled_remotes(Database& db) {
  auto stored = get_setting(db, "disabled_remotes");
  if (!stored || !*stored) return {};
  try {
    const Json value = Json::parse(**stored);
    if (!value.is_array()) return {};
    std::vector<std::string> names;
    for (const auto& entry : value) {
      if (!entry.is_string()) return {};
      names.push_back(entry.get<std::string>());
    }
    return names;
  } catch (const std::exception&) {
    return {};
  }
}

std::optional<RuleView> filter_rules_by_disabled_remotes(Database& db, std::string_view rule_id) {
  auto rules = load_sync_rules(db);
  if (!rules) return std::nullopt;
  const std::vector<std::string> disabled = read_disabled_remotes(db);
  for (auto& rule : *rules) {
    if (rule.id != rule_id) continue;
    RuleView view{rule.id,       rule.source_path, {},           rule.strategy,
                  rule.sync_mode, rule.conflict_strategy, rule.enabled, disabled};
    for (auto& target : rule.targets) {
      if (std::find(disabled.begin(), disabled.end(), target.remote_name) == disabled.end())
        view.targets.push_back(std::move(target));
    }
    return view;
  }
  return std::nullopt;
}

RuleLookup make_rule_lookup(SharedDbPtr db) {
  return [db = std::move(db)](const std::string& rule_id) -> std::optional<RuleView> {
    if (!db) return std::nullopt;
    return with_db(*db, [&](Database& connection) {
      return filter_rules_by_disabled_remotes(connection, rule_id);
    });
  };
}

}  // namespace vk
