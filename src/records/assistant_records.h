// The assistant's tool-call and search-result records, and the outcomes of an
// index rebuild and of a confirmed file action, with their JSON forms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/json_conventions.h"

namespace vk {

// One indexed file that a search found.
struct SearchResult {
  std::string path;  // the row's full path
  std::string filename;
  std::string extension;
  std::uint64_t size_bytes = 0;
  std::string modified_at;
  std::string mime_type;  // empty when the index has none
  bool is_image = false;
  bool is_document = false;
  std::optional<std::string> exif_datetime;
};

// One tool invocation written by the language model.
struct ToolCall {
  std::string name;
  Json params;  // any JSON value, null included; nothing is checked here
};

struct IndexResult {
  std::uint64_t files_indexed = 0;
  std::uint64_t files_updated = 0;
  std::uint64_t files_removed = 0;
  std::uint64_t errors = 0;
  std::uint64_t duration_ms = 0;
};

struct ActionResult {
  bool success = false;
  std::string action_id;
  std::string message;
  std::uint32_t files_affected = 0;
};

template <>
struct RecordSpec<SearchResult> {
  static constexpr std::string_view name = "SearchResult";
  static constexpr auto fields = std::tuple{
      field("path", &SearchResult::path),
      field("filename", &SearchResult::filename),
      field("extension", &SearchResult::extension),
      field("size_bytes", &SearchResult::size_bytes),
      field("modified_at", &SearchResult::modified_at),
      field("mime_type", &SearchResult::mime_type),
      field("is_image", &SearchResult::is_image),
      field("is_document", &SearchResult::is_document),
      field("exif_datetime", &SearchResult::exif_datetime),
  };
};

template <>
struct RecordSpec<ToolCall> {
  static constexpr std::string_view name = "ToolCall";
  static constexpr auto fields = std::tuple{
      field("name", &ToolCall::name),
      field("params", &ToolCall::params),
  };
};

template <>
struct RecordSpec<IndexResult> {
  static constexpr std::string_view name = "IndexResult";
  static constexpr auto fields = std::tuple{
      field("files_indexed", &IndexResult::files_indexed),
      field("files_updated", &IndexResult::files_updated),
      field("files_removed", &IndexResult::files_removed),
      field("errors", &IndexResult::errors),
      field("duration_ms", &IndexResult::duration_ms),
  };
};

template <>
struct RecordSpec<ActionResult> {
  static constexpr std::string_view name = "ActionResult";
  static constexpr auto fields = std::tuple{
      field("success", &ActionResult::success),
      field("action_id", &ActionResult::action_id),
      field("message", &ActionResult::message),
      field("files_affected", &ActionResult::files_affected),
  };
};

Result<SearchResult> search_result_from_value(const Json& value);
// A whole list or nothing: the first element that does not read fails it.
Result<std::vector<SearchResult>> parse_search_results(const Json& value);
// An array of strings (`affected_files`).
Result<std::vector<std::string>> read_text_list(const Json& value);

// The first reading of a tool call found in a model's answer, and the second
// one after the caller has repaired it into a generic value.
Result<ToolCall> tool_call_from_text(std::string_view text);
Result<ToolCall> tool_call_from_value(const Json& value);

// The answers of `rebuild_file_index` and `ai_confirm_action`.
Json serialize_index_result(const IndexResult& result);
Json serialize_action_result(const ActionResult& result);

}  // namespace vk
