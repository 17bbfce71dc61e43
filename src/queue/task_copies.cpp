// Which tasks write the same copy, and the key of a task's copy.
#include <fmt/format.h>

#include "lib/path_text.h"
#include "queue/dispatch.h"

namespace vk {
namespace {

// The rule's target a task copies to: its pool (whichever member was
// chosen), else its remote.
std::string rule_target(const QueueTask& task) {
  return task.target_pool.empty() ? "remote\x1f" + task.target_remote
                                  : "pool\x1f" + task.target_pool;
}

// "/Docs/" names what "Docs" names inside a remote.
std::string_view without_outer_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return path;
}

// `inner` is `outer` or below it, as remote paths ('/'-separated).
bool remote_path_within(std::string_view inner, std::string_view outer) {
  inner = without_outer_slashes(inner);
  outer = without_outer_slashes(outer);
  if (outer.empty()) return true;
  return inner.starts_with(outer) && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

}  // namespace

std::string copy_key(const QueueTask& task) {
  return fmt::format("{}\x1f{}\x1f{}\x1f{}", task.rule_id, rule_target(task), task.target_path,
                     task.local_path.native());
}

bool tasks_overlap(const QueueTask& a, const QueueTask& b) {
  // The same object whatever rule made the task: two rules may send one
  // file to one place (the same folders, or one nested in the other alike).
  // A pool's tasks write one copy of the file whichever member they chose.
  const bool same_pool = !a.target_pool.empty() && a.target_pool == b.target_pool;
  if (!same_pool && a.target_remote != b.target_remote) return false;
  return remote_path_within(a.target_path, b.target_path) ||
         remote_path_within(b.target_path, a.target_path);
}

}  // namespace vk
