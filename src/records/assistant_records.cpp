// Instantiates the assistant and index record conventions once.
#include "records/assistant_records.h"

namespace vk {

// Only `exif_datetime` may be missing; `mime_type` must be there even when empty.
Result<SearchResult> search_result_from_value(const Json& value) {
  return read_record<SearchResult>(value);
}
Result<std::vector<SearchResult>> parse_search_results(const Json& value) {
  return read_record<std::vector<SearchResult>>(value);
}
// One element that is not a string, null included, fails the whole list.
Result<std::vector<std::string>> read_text_list(const Json& value) {
  return read_record<std::vector<std::string>>(value);
}

// `params` is required, though null will do: {"name":"x"} fails, {"name":"x","params":null} reads.
Result<ToolCall> tool_call_from_text(std::string_view text) {
  return read_record_text<ToolCall>(text);
}
Result<ToolCall> tool_call_from_value(const Json& value) { return read_record<ToolCall>(value); }

// A generic value prints its keys in byte order, so `duration_ms` comes first, not
// `files_indexed`.
Json serialize_index_result(const IndexResult& result) { return to_value(result); }
Json serialize_action_result(const ActionResult& result) { return to_value(result); }

}  // namespace vk
