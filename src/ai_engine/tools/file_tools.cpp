// The four tools that change files. Under confirmation they only propose: a
// pending action the user confirms or cancels later. Without it they run at
// once, inside the folders the user syncs.
#include <fmt/format.h>

#include "ai_engine/actions/actions.h"
#include "ai_engine/tools/tools_internal.h"

namespace vk::tools_detail {
namespace {

PendingActionType action_type_of(std::string_view tool) {
  if (tool == "move_files") return PendingActionType::Move;
  if (tool == "copy_files") return PendingActionType::Copy;
  if (tool == "delete_files") return PendingActionType::Delete;
  return PendingActionType::Rename;
}

// The files the answer names: the paths the action resolved its list to,
// empty pieces kept; the one source of a rename, as given.
std::vector<std::string> listed_files(const PendingAction& action) {
  std::vector<std::string> files;
  if (action.action_type == PendingActionType::Rename) {
    if (auto source = text_arg(action.params, "source")) files.push_back(*source);
    return files;
  }
  for (const ListedPath& entry : action.listed) files.push_back(entry.path);
  return files;
}

std::string description_of(PendingActionType type, const Json& params, std::size_t count,
                           bool confirming) {
  const std::string destination = text_arg(params, "destination").value_or("?");
  switch (type) {
    case PendingActionType::Move:
      return confirming ? fmt::format("Move {} file(s) to {}", count, destination)
                        : fmt::format("Move files to {}", destination);
    case PendingActionType::Copy:
      return confirming ? fmt::format("Copy {} file(s) to {}", count, destination)
                        : fmt::format("Copy files to {}", destination);
    case PendingActionType::Delete:
      return confirming ? fmt::format("Delete {} file(s)", count) : "Delete selected files";
    case PendingActionType::Rename:
    case PendingActionType::CreateFolder:
      break;
  }
  return fmt::format("Rename to {}", text_arg(params, "new_name").value_or("?"));
}

}  // namespace

ToolResult file_action_tool(const ToolCallContext& call) {
  const PendingActionType type = action_type_of(call.name);
  if (call.require_confirmation) {
    // The list is resolved once, here: the confirmation acts on these paths.
    PendingAction action = create_pending_action(type, "", call.params);
    const std::vector<std::string> files = listed_files(action);
    const std::string description = description_of(type, call.params, files.size(), true);
    action.description = description;
    const std::string id = action.id;
    store_pending_action(call.pending_actions, std::move(action));
    return succeeded(
        call.name,
        fmt::format("PENDING — NOT YET EXECUTED. Action '{}' requires user confirmation. {} "
                    "file(s) affected. Tell the user what will happen and that they must click "
                    "Confirm to proceed.",
                    description, files.size()),
        Json{{"action_id", id},
             {"affected_files", files},
             {"description", description},
             {"file_count", files.size()},
             {"requires_confirmation", true}});
  }
  const PendingAction action =
      create_pending_action(type, description_of(type, call.params, 0, false), call.params);
  auto result = execute_action(action, read_allowed_folders(call.db));
  if (!result) return failed(call.name, fmt::format("Error: {}", result.error()));
  return {std::string(call.name), result->success, result->message,
          Json{{"auto_executed", true}, {"files_affected", result->files_affected}}};
}

}  // namespace vk::tools_detail
