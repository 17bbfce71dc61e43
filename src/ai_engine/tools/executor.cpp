// The dispatch on the exact tool name, and the reading of arguments.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "ai_engine/tools/tools_internal.h"
#include "storage/rules.h"

namespace vk {
namespace tools_detail {
namespace {

// The pointer refers into `params`, so it must not outlive it. Null covers both a missing key and
// parameters that are not an object.
const Json* find_member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// The names a tool of its own answers; any other name answers as unknown.
constexpr std::array<std::pair<std::string_view, ToolHandler>, 15> kTools{{
    {"search_files", &search_files_tool},
    {"recent_files", &recent_files_tool},
    {"get_sync_status", &get_sync_status_tool},
    {"get_index_status", &get_index_status_tool},
    {"rebuild_file_index", &rebuild_file_index_tool},
    {"search_transfer_history", &search_transfer_history_tool},
    {"search_assistant_history", &search_assistant_history_tool},
    {"pause_sync", &sync_control_tool},
    {"resume_sync", &sync_control_tool},
    {"suggest_folder_for_file", &suggest_folder_tool},
    {"get_available_folders", &get_available_folders_tool},
    {"move_files", &file_action_tool},
    {"copy_files", &file_action_tool},
    {"delete_files", &file_action_tool},
    {"rename_file", &file_action_tool},
}};

}  // namespace

// A value of the wrong type counts as absent and is never converted: {"keywords": 5} gives
// nullopt. An empty string is still a value.
std::optional<std::string> text_arg(const Json& params, std::string_view key) {
  const Json* value = find_member(params, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

// Accepts whole numbers from zero up. 24 passes, while -1, 1.5 and "24" give nullopt, and the
// caller then applies its default or leaves the filter out.
std::optional<std::uint64_t> number_arg(const Json& params, std::string_view key) {
  const Json* value = find_member(params, key);
  if (value == nullptr) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // JSON built from a signed integer may hold a positive value as signed; the sign check comes
  // first because casting -1 would give a huge count.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

std::optional<bool> bool_arg(const Json& params, std::string_view key) {
  const Json* value = find_member(params, key);
  if (value == nullptr || !value->is_boolean()) return std::nullopt;
  return value->get<bool>();
}

ToolResult succeeded(std::string_view tool, std::string message, Json data) {
  return {std::string(tool), true, std::move(message), std::move(data)};
}

ToolResult failed(std::string_view tool, std::string message) {
  return {std::string(tool), false, std::move(message), nullptr};
}

}  // namespace tools_detail

// Handlers shared by several tools, such as file_action_tool, tell them apart by the name passed
// in the context. That name comes from the static table, not from the call.
ToolResult execute_tool(Database& db, const ToolCall& call, bool require_confirmation,
                        PendingActions& pending_actions) {
  using namespace tools_detail;
  for (const auto& [name, handler] : kTools) {
    if (name == call.name)
      return handler({name, db, call.params, require_confirmation, pending_actions});
  }
  return failed(call.name, fmt::format("Unknown tool: {}", call.name));
}

// A failed read looks the same as having no enabled rules: get_available_folders then reports that
// no folders are available.
std::vector<std::string> enabled_rule_folders(Database& db) {
  return load_enabled_rule_folders(db).value_or(std::vector<std::string>{});
}

}  // namespace vk
