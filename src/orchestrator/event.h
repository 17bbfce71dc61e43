// The message that watchers, timers and commands hand to the orchestrator,
// and the bounded channel that carries it.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "lib/channel.h"

namespace vk {

enum class OrchestratorEventKind { Changed, Removed, Batch };

struct OrchestratorEvent {
  std::string rule_id;
  OrchestratorEventKind kind = OrchestratorEventKind::Changed;
  // One path for Changed and Removed; the delivered paths, in order, for Batch.
  std::vector<std::filesystem::path> paths;
  // The paths above that were folders when they went (as the watcher saw
  // them leave); a removed folder the file index knows is told apart as well.
  std::vector<std::filesystem::path> folders{};
  // A whole-folder Changed sent once a watch is in place again (the start,
  // the rule switched on, its folder back, changes the kernel dropped): what
  // the index holds below the folder and is gone was removed meanwhile.
  bool after_unwatched = false;
};

inline constexpr std::size_t kEventChannelSlots = 500;

using EventChannel = Channel<OrchestratorEvent>;
using EventSender = std::shared_ptr<EventChannel>;

}  // namespace vk
