// The one rule the engine benchmarks sync with: `source` copied to the
// remote "dest" under the engine's folder, nothing filtered.
#pragma once

#include <filesystem>
#include <string>

#include "records/sync_rule.h"

namespace vk::bench {

inline SyncRule bench_rule(const std::filesystem::path& source, const std::string& sync_mode) {
  SyncRule rule;
  rule.id = "bench";
  rule.name = "bench";
  rule.source_path = source.string();
  rule.targets = {{"t1", "dest", "engine", "alias", "dest", std::nullopt}};
  rule.sync_mode = sync_mode;
  rule.strategy = "copy";
  rule.filter_preset = "none";
  rule.enabled = true;
  rule.conflict_strategy = "keep_local";
  return rule;
}

}  // namespace vk::bench
