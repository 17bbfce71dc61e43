// Instantiates the rule and target conventions once, so callers of these
// functions do not compile the record templates themselves.
#include "records/sync_rule.h"

namespace vk {

std::string serialize_sync_rule(const SyncRule& rule) { return write_compact(rule); }
std::string serialize_sync_target(const SyncTarget& target) { return write_compact(target); }
std::string serialize_sync_rules(const std::vector<SyncRule>& rules) { return write_compact(rules); }
std::string serialize_sync_targets(const std::vector<SyncTarget>& targets) {
  return write_compact(targets);
}
// Adds a key that SyncRule has no field for by splicing text: each rule's compact form loses its
// last brace, gains the key and is closed again. With two rules and `available` = {true}, the
// second gets false, since a missing entry counts as unavailable; no rules give "[]".
std::string serialize_listed_sync_rules(const std::vector<SyncRule>& rules,
                                        const std::vector<bool>& available) {
  std::string out = "[";
  for (std::size_t i = 0; i < rules.size(); ++i) {
    if (i > 0) out += ',';
    std::string rule = serialize_sync_rule(rules[i]);
    // The text added next starts with a comma, so it relies on the rule's object already holding
    // fields.
    rule.pop_back();  // its closing brace
    out += rule;
    out += i < available.size() && available[i] ? R"(,"source_available":true})"
                                                : R"(,"source_available":false})";
  }
  out += ']';
  return out;
}

// Gives a Json value, not text, so a caller can nest it without parsing.
Json serialize_backup_sync_rule(const SyncRule& rule) { return to_value(rule); }
Json serialize_backup_sync_target(const SyncTarget& target) { return to_value(target); }

Result<SyncRule> sync_rule_from_value(const Json& value) { return read_record<SyncRule>(value); }
Result<SyncTarget> sync_target_from_value(const Json& value) {
  return read_record<SyncTarget>(value);
}
Result<std::vector<SyncTarget>> parse_sync_targets(std::string_view text) {
  return read_record_text<std::vector<SyncTarget>>(text);
}

}  // namespace vk
