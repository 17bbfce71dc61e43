// The assistant's tools: the catalog the model is told about, the executor
// that runs one call on the caller's locked connection, the date words of
// the tools' arguments and the folders they choose among.
//
// The executor never fails: every outcome, an unknown name or a failing
// query included, is a `ToolResult` with an English message for the model.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "ai_engine/actions/actions.h"
#include "records/assistant_records.h"
#include "records/json_conventions.h"
#include "storage/sqlite.h"

namespace vk {

struct ToolParam {
  std::string name;
  std::string param_type;  // "string", "number" or "boolean"
  std::string description;
  bool required = false;
};

struct ToolDefinition {
  std::string name;
  std::string description;
  std::vector<ToolParam> parameters;
};

// The fifteen tools, in the order the prompt lists them.
std::vector<ToolDefinition> tool_definitions();

struct ToolResult {
  std::string tool_name;
  bool success = false;
  std::string message;  // for the model
  Json data;            // null when the tool failed or is unknown
};

template <>
struct RecordSpec<ToolResult> {
  static constexpr std::string_view name = "ToolResult";
  static constexpr auto fields = std::tuple{
      field("tool_name", &ToolResult::tool_name),
      field("success", &ToolResult::success),
      field("message", &ToolResult::message),
      field("data", &ToolResult::data),
  };
};

// Runs the call by its exact name. `require_confirmation` and
// `pending_actions` serve only the tools that change files.
ToolResult execute_tool(Database& db, const ToolCall& call, bool require_confirmation,
                        PendingActions& pending_actions);

// A date word of the tools ("hoy", "yesterday", "last_week", "mes_pasado" …,
// in any letter case) as the UTC date it names; any other text comes back
// lower-cased and unchecked.
std::string parse_date_range(std::string_view text, std::chrono::system_clock::time_point now);
std::string parse_date_range(std::string_view text);

// The outcome of choosing a folder for a file.
struct FolderSuggestion {
  std::string folder;  // a candidate, a directory below one, or empty
  float confidence = 0;
  std::string reasoning;
};

// The category words of a file's extension and name against each candidate
// in order: the first candidate that fits any rule wins; else the first
// candidate at 0.3, or an empty folder at 0.
FolderSuggestion suggest_folder(std::string_view filename, const std::vector<std::string>& folders);

// The lower-cased words of the name before its last period, split at space,
// "-", "." and "_", that pass `keyword_filter`.
std::vector<std::string> filename_keywords(std::string_view filename);
// At least 3 bytes and no stop word ("the", "con", "para" …).
bool keyword_filter(std::string_view word);

// The source folders of the enabled rules in table order; empty when they
// cannot be read.
std::vector<std::string> enabled_rule_folders(Database& db);

}  // namespace vk
