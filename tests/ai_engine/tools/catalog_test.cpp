/*
 * Flattens the catalog from tool_definitions() into one string and compares it with a literal
 * copy. A tool gives a line with its name and description, and its parameters follow as indented
 * lines with type, required or optional, and description. Since everything meets in a single
 * comparison, a change of wording, of order, or in the number of tools or parameters fails the
 * test. A deliberate change to the catalog therefore has to be made in the literal as well. No
 * database or fixture is involved; the test reads the definitions and nothing else.
 */
#include <gtest/gtest.h>

#include <string>

#include "ai_engine/tools/tools.h"

namespace vk {
namespace {

// The whole catalog, one line per tool and per parameter, as the model sees it.
TEST(ToolCatalog, HoldsTheFifteenToolsWordForWord) {
  // Grows in catalog order, so swapping two tools fails the comparison even when their texts are
  // untouched.
  std::string text;
  for (const ToolDefinition& tool : tool_definitions()) {
    // The line break belongs to the tool's own line, so a tool without parameters, such as
    // pause_sync, still ends cleanly before the next name.
    text += tool.name + ": " + tool.description + "\n";
    // The two leading blanks are what tells a parameter from a tool in the flat text. For the
    // hours parameter of recent_files this gives "  hours (number, optional): How many hours back
    // to look (default: 24)".
    for (const ToolParam& p : tool.parameters)
      text += "  " + p.name + " (" + p.param_type + ", " + (p.required ? "required" : "optional") +
              "): " + p.description + "\n";
  }
  // The compiler joins the adjacent literals into one string, so a break in the source is no break
  // in the text: a line ends at \n alone. When a description is split over two literals, the blank
  // between the words must stay inside one of them, or the words run together and the comparison
  // fails. Type names and the words required and optional are compared too, so turning an optional
  // parameter into a required one shows up here.
  EXPECT_EQ(text,
            "search_files: Search indexed files. Call with NO keywords to list ALL files. Results "
            "include full_path which you MUST use for any file operations.\n"
            "  keywords (string, optional): Optional filename keywords. Omit or leave empty to list "
            "all indexed files.\n"
            "  file_type (string, optional): File type: image, document, or extension like jpg, pdf\n"
            "  date_from (string, optional): Start date (YYYY-MM-DD or 'yesterday', 'last_week')\n"
            "  date_to (string, optional): End date (YYYY-MM-DD)\n"
            "recent_files: Get recently modified files\n"
            "  hours (number, optional): How many hours back to look (default: 24)\n"
            "get_sync_status: Get current synchronization status\n"
            "get_index_status: Get file index status and last rebuild/update timestamp.\n"
            "rebuild_file_index: Rebuild the local file index from active sync rules. Use when the "
            "index is empty or outdated.\n"
            "search_transfer_history: Search historical sync transfers by time range, status, "
            "target, or filename keywords.\n"
            "  keywords (string, optional): Optional filename keywords.\n"
            "  days_back (number, optional): Optional number of days back from now.\n"
            "  date_from (string, optional): Optional start date (YYYY-MM-DD or relative like "
            "'ayer').\n"
            "  date_to (string, optional): Optional end date (YYYY-MM-DD).\n"
            "  status (string, optional): Optional transfer status filter.\n"
            "  target_name (string, optional): Optional remote/target name filter.\n"
            "search_assistant_history: Search past user requests and assistant messages from the "
            "shared assistant memory.\n"
            "  keywords (string, optional): Optional keywords to search in remembered requests or "
            "answers.\n"
            "  date_from (string, optional): Optional start date (YYYY-MM-DD or relative like "
            "'ayer').\n"
            "  date_to (string, optional): Optional end date (YYYY-MM-DD).\n"
            "  entry_kind (string, optional): Optional kind: user_message, assistant_message, "
            "tool_result, assistant_event.\n"
            "pause_sync: Pause all synchronization\n"
            "resume_sync: Resume synchronization\n"
            "suggest_folder_for_file: Analyze a filename and suggest the best folder destination "
            "based on existing file index. Returns the suggested folder path, confidence score, and "
            "reasoning.\n"
            "  filename (string, required): The filename to analyze (e.g., 'factura_luz_mayo.pdf')\n"
            "  available_folders (string, optional): Optional comma-separated list of folder paths "
            "to consider. If empty, uses folders from sync rules.\n"
            "get_available_folders: Get list of available folders for file organization based on "
            "active sync rules. Returns root paths and optionally their subdirectories.\n"
            "  include_subdirs (boolean, optional): If true, includes first-level subdirectories of "
            "each root folder\n"
            "move_files: Move files to a destination folder. Use FULL ABSOLUTE paths from "
            "search_files results.\n"
            "  source_paths (string, required): Comma-separated ABSOLUTE file paths (from "
            "search_files full_path)\n"
            "  destination (string, required): Absolute destination folder path\n"
            "copy_files: Copy files to a destination folder. Use FULL ABSOLUTE paths from "
            "search_files results.\n"
            "  source_paths (string, required): Comma-separated ABSOLUTE file paths (from "
            "search_files full_path)\n"
            "  destination (string, required): Absolute destination folder path\n"
            "delete_files: Delete files. Use FULL ABSOLUTE paths from search_files results.\n"
            "  paths (string, required): Comma-separated ABSOLUTE file paths to delete\n"
            "rename_file: Rename a file (keeps it in the same folder). Use FULL ABSOLUTE path from "
            "search_files.\n"
            "  source (string, required): Absolute path of the file to rename\n"
            "  new_name (string, required): New filename (just the name, not full path)\n");
}

}  // namespace
}  // namespace vk
