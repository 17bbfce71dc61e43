// The catalog texts are part of the model's vocabulary: they go into the
// system prompt word for word.
#include "ai_engine/tools/tools.h"

namespace vk {
namespace {

// Builds a parameter the model may leave out: the final false is what sets it apart from
// required_text. The type is fixed to "string", so dates go in as text too, and the history and
// search tools turn them into a day later through parse_date_range.
ToolParam optional_text(std::string name, std::string description) {
  return {std::move(name), "string", std::move(description), false};
}
// Same shape with the last field true. That flag is only what the catalog tells the model: a
// handler still has to cope with the argument missing, as text_arg then gives nullopt.
ToolParam required_text(std::string name, std::string description) {
  return {std::move(name), "string", std::move(description), true};
}

// Shared by move_files and copy_files, so one edit changes what the model reads for both;
// delete_files carries its own wording.
constexpr const char* kSourcePaths = "Comma-separated ABSOLUTE file paths (from search_files full_path)";
constexpr const char* kDestination = "Absolute destination folder path";
// Shared by the two history searches. The word it offers as an example has to stay in kDateWords,
// otherwise parse_date_range would hand it on as plain text instead of a day.
constexpr const char* kRelativeStart = "Optional start date (YYYY-MM-DD or relative like 'ayer').";
constexpr const char* kOptionalEnd = "Optional end date (YYYY-MM-DD).";

}  // namespace

std::vector<ToolDefinition> tool_definitions() {
  // Each entry holds name, description and parameters, and {} means the tool takes none. Number
  // and boolean parameters are spelled out because both helpers fix the type to "string". Defaults
  // quoted in the texts are set elsewhere: the 24 of "hours" is a value_or in recent_files_tool,
  // so the two must change together.
  return {
      {"search_files",
       "Search indexed files. Call with NO keywords to list ALL files. Results include full_path "
       "which you MUST use for any file operations.",
       {optional_text("keywords",
                      "Optional filename keywords. Omit or leave empty to list all indexed files."),
        optional_text("file_type", "File type: image, document, or extension like jpg, pdf"),
        optional_text("date_from", "Start date (YYYY-MM-DD or 'yesterday', 'last_week')"),
        optional_text("date_to", "End date (YYYY-MM-DD)")}},
      {"recent_files",
       "Get recently modified files",
       {{"hours", "number", "How many hours back to look (default: 24)", false}}},
      {"get_sync_status", "Get current synchronization status", {}},
      {"get_index_status", "Get file index status and last rebuild/update timestamp.", {}},
      {"rebuild_file_index",
       "Rebuild the local file index from active sync rules. Use when the index is empty or "
       "outdated.",
       {}},
      {"search_transfer_history",
       "Search historical sync transfers by time range, status, target, or filename keywords.",
       {optional_text("keywords", "Optional filename keywords."),
        {"days_back", "number", "Optional number of days back from now.", false},
        optional_text("date_from", kRelativeStart),
        optional_text("date_to", kOptionalEnd),
        optional_text("status", "Optional transfer status filter."),
        optional_text("target_name", "Optional remote/target name filter.")}},
      {"search_assistant_history",
       "Search past user requests and assistant messages from the shared assistant memory.",
       {optional_text("keywords", "Optional keywords to search in remembered requests or answers."),
        optional_text("date_from", kRelativeStart),
        optional_text("date_to", kOptionalEnd),
        optional_text("entry_kind",
                      "Optional kind: user_message, assistant_message, tool_result, "
                      "assistant_event.")}},
      {"pause_sync", "Pause all synchronization", {}},
      {"resume_sync", "Resume synchronization", {}},
      {"suggest_folder_for_file",
       "Analyze a filename and suggest the best folder destination based on existing file index. "
       "Returns the suggested folder path, confidence score, and reasoning.",
       {required_text("filename", "The filename to analyze (e.g., 'factura_luz_mayo.pdf')"),
        optional_text("available_folders",
                      "Optional comma-separated list of folder paths to consider. If empty, uses "
                      "folders from sync rules.")}},
      {"get_available_folders",
       "Get list of available folders for file organization based on active sync rules. Returns "
       "root paths and optionally their subdirectories.",
       {{"include_subdirs", "boolean",
         "If true, includes first-level subdirectories of each root folder", false}}},
      {"move_files",
       "Move files to a destination folder. Use FULL ABSOLUTE paths from search_files results.",
       {required_text("source_paths", kSourcePaths), required_text("destination", kDestination)}},
      {"copy_files",
       "Copy files to a destination folder. Use FULL ABSOLUTE paths from search_files results.",
       {required_text("source_paths", kSourcePaths), required_text("destination", kDestination)}},
      {"delete_files",
       "Delete files. Use FULL ABSOLUTE paths from search_files results.",
       {required_text("paths", "Comma-separated ABSOLUTE file paths to delete")}},
      {"rename_file",
       "Rename a file (keeps it in the same folder). Use FULL ABSOLUTE path from search_files.",
       {required_text("source", "Absolute path of the file to rename"),
        required_text("new_name", "New filename (just the name, not full path)")}},
  };
}

}  // namespace vk
