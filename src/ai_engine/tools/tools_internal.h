// What the executor's source files share: the call a tool runs with, the
// reading of its arguments and the dispatch table's entries.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ai_engine/tools/tools.h"

namespace vk::tools_detail {

struct ToolCallContext {
  std::string_view name;  // the tool's own name
  Database& db;
  const Json& params;
  bool require_confirmation;
  PendingActions& pending_actions;
};

// An argument counts only with its JSON type: text a string, number an
// integer that is not negative, boolean true or false. Anything else, and
// every argument when `params` is no object, is missing.
std::optional<std::string> text_arg(const Json& params, std::string_view key);
std::optional<std::uint64_t> number_arg(const Json& params, std::string_view key);
std::optional<bool> bool_arg(const Json& params, std::string_view key);

ToolResult succeeded(std::string_view tool, std::string message, Json data);
ToolResult failed(std::string_view tool, std::string message);

using ToolHandler = ToolResult (*)(const ToolCallContext& call);

ToolResult search_files_tool(const ToolCallContext& call);
// move_files, copy_files, delete_files and rename_file.
ToolResult file_action_tool(const ToolCallContext& call);
ToolResult recent_files_tool(const ToolCallContext& call);
ToolResult get_sync_status_tool(const ToolCallContext& call);
ToolResult get_index_status_tool(const ToolCallContext& call);
ToolResult rebuild_file_index_tool(const ToolCallContext& call);
ToolResult search_transfer_history_tool(const ToolCallContext& call);
ToolResult search_assistant_history_tool(const ToolCallContext& call);
ToolResult sync_control_tool(const ToolCallContext& call);
ToolResult get_available_folders_tool(const ToolCallContext& call);
ToolResult suggest_folder_tool(const ToolCallContext& call);

}  // namespace vk::tools_detail
