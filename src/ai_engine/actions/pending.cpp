/*
 * Keeps proposed file actions waiting until the user confirms or cancels them, then runs them. An
 * action is built with its id and expiry, stored in a shared table under that id, and later taken
 * out by a confirmation, which checks the expiry and dispatches on the action's type. Every access
 * to the table here holds its mutex, but only for the table step, so the file work itself runs
 * unlocked.
 */
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>

#include "ai_engine/actions/actions.h"
#include "lib/uuid.h"

namespace vk {
namespace {

// The system's random source practically never fails; should it, the
// library's own still gives a version 4 id.
std::string fresh_id() {
  if (auto id = new_uuid_v4()) return std::move(*id);
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
  return uuid_v4_from(bytes);
}

// The action is moved out before the erase, because erasing destroys the element the iterator
// points to. An unknown id gives nullopt and leaves the table as it was.
std::optional<PendingAction> take(PendingActions& table, std::string_view id) {
  std::lock_guard lock(table.mutex);
  auto it = table.actions.find(std::string(id));
  if (it == table.actions.end()) return std::nullopt;
  PendingAction action = std::move(it->second);
  table.actions.erase(it);
  return action;
}

// Out of the table before anything runs: of two racing confirmations only
// one finds it, and an expired one is gone as well.
Result<PendingAction> take_unexpired(PendingActions& table, std::string_view id,
                                     const ActionClock& clock) {
  std::optional<PendingAction> action = take(table, id);
  if (!action) return fail("Acción no encontrada o ya expirada");
  // The limit itself still counts as valid: with an expiry of 1000, a clock at 1000 passes and
  // 1001 fails.
  if (clock() > action->expires_at) return fail("La acción ha expirado. Vuelve a solicitarla.");
  return std::move(*action);
}

}  // namespace

PendingAction create_pending_action(PendingActionType type, std::string description, Json params,
                                    const ActionClock& clock) {
  PendingAction action;
  action.id = fresh_id();
  action.description = std::move(description);
  // Must come before the params are moved on the next line, or the paths would be resolved from a
  // moved-from value.
  action.listed = resolve_listed_paths(type, params);
  action.params = std::move(params);
  action.created_at = clock();
  // Derived from the stored creation time, not a second clock reading, so the two always differ by
  // exactly the lifetime.
  action.expires_at = action.created_at + kPendingActionLifetime;
  action.action_type = type;
  return action;
}

void store_pending_action(PendingActions& table, PendingAction action) {
  std::lock_guard lock(table.mutex);
  // A copy, so the stored action keeps its own id beside the key. Storing an id that is already
  // present replaces the earlier action.
  std::string id = action.id;
  table.actions.insert_or_assign(std::move(id), std::move(action));
}

// An id that is not in the table is silently ignored. An action a confirmation has already taken
// out is not stopped.
void cancel_pending_action(PendingActions& table, std::string_view id) { take(table, id); }

void clear_pending_actions(PendingActions& table) {
  std::lock_guard lock(table.mutex);
  table.actions.clear();
}

// The action is used up even when its execution fails, so a retry needs a newly proposed one.
Result<ActionResult> confirm_pending_action(PendingActions& table, std::string_view id,
                                            const AllowedFolders& allowed,
                                            const ActionClock& clock) {
  auto action = take_unexpired(table, id, clock);
  if (!action) return fail(std::move(action.error()));
  return execute_action(*action, allowed);
}

Result<ActionResult> confirm_pending_move(PendingActions& table, std::string_view id,
                                          const AllowedFolders& allowed, const MoveStep& step,
                                          const ActionClock& clock) {
  auto action = take_unexpired(table, id, clock);
  if (!action) return fail(std::move(action.error()));
  // The step goes only to moves; other types run as in a plain confirmation.
  if (action->action_type != PendingActionType::Move) return execute_action(*action, allowed);
  return move_files_action(*action, allowed, step);
}

Result<ActionResult> execute_action(const PendingAction& action, const AllowedFolders& allowed) {
  switch (action.action_type) {
    case PendingActionType::Move:
      return move_files_action(action, allowed);
    case PendingActionType::Copy:
      return copy_files_action(action, allowed);
    case PendingActionType::Delete:
      return delete_files_action(action, allowed);
    case PendingActionType::CreateFolder:
      return create_folder_action(action, allowed);
    case PendingActionType::Rename:
      return rename_file_action(action, allowed);
  }
  // Reached only when the value matches no enumerator handled above.
  return fail("Acción desconocida");
}

}  // namespace vk
