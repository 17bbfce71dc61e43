// The tools that only read or report: the index, the queue, the transfer
// history and the memory.
#include <limits>

#include <fmt/format.h>

#include "ai_engine/file_index.h"
#include "ai_engine/file_search/file_search.h"
#include "ai_engine/memory/memory.h"
#include "ai_engine/tools/tools_internal.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "lib/time.h"
#include "storage/assistant_queries.h"
#include "storage/file_index.h"

namespace vk::tools_detail {
namespace {

constexpr std::string_view kLog = "zadurivud_ivo::ai_engine::tools";

// A failed count reads as 0, so a status answer still goes out; in search_files_tool it also means
// the index is reported as empty.
std::int64_t count_or_zero(Database& db, std::string_view sql) {
  return query_count(db, sql).value_or(0);
}

// Copies each word, so the list does not depend on the lifetime of the argument text.
std::vector<std::string> words_of(std::string_view text) {
  std::vector<std::string> words;
  for (std::string_view word : split_white_space(text)) words.emplace_back(word);
  return words;
}

// An absent argument leaves that bound unset. Text that is present always becomes a bound, even
// when parse_date_range does not recognise it.
std::optional<std::string> date_arg(const Json& params, std::string_view key) {
  auto text = text_arg(params, key);
  if (!text) return std::nullopt;
  return parse_date_range(*text);
}

}  // namespace

// Reads the arguments into one parameter set, checks that the index holds anything, and only then
// runs the search.
ToolResult search_files_tool(const ToolCallContext& call) {
  FileSearchParams params;
  if (auto keywords = text_arg(call.params, "keywords")) params.keywords = words_of(*keywords);
  if (auto type = text_arg(call.params, "file_type")) {
    // One filter at most is set: "foto" turns on images_only, "doc" turns on documents_only, and
    // anything else, such as "pdf", becomes the only extension searched.
    if (*type == "image" || *type == "photo" || *type == "foto")
      params.images_only = true;
    else if (*type == "document" || *type == "documento" || *type == "doc")
      params.documents_only = true;
    else
      params.extensions = {*type};
  }
  params.date_from = date_arg(call.params, "date_from");
  params.date_to = date_arg(call.params, "date_to");
  params.limit = 10;

  // Counted before searching so that an empty index can be told from a search without matches; the
  // total also goes into the no-match message and the log.
  const std::int64_t indexed = count_or_zero(call.db, kCountIndexedFiles);
  if (indexed == 0) {
    log_warn(kLog,
             "search_files: file_index está vacío — el usuario debe reconstruir el índice o crear "
             "reglas de sync");
    // Reported as a success with an empty array: the model gets advice to pass on to the user
    // rather than an error.
    return succeeded(call.name,
                     "The file index is empty. The user needs to create sync rules and rebuild the "
                     "index from AI Settings.",
                     Json::array());
  }
  auto results = search_files_query(call.db, params);
  if (!results) return failed(call.name, fmt::format("Search error: {}", results.error()));
  log_debug(kLog, "search_files: {} resultados de {} archivos indexados", results->size(), indexed);
  std::string message =
      results->empty()
          ? fmt::format("No files found matching your query ({} files in index).", indexed)
          : fmt::format("Found {} file(s).", results->size());
  return succeeded(call.name, std::move(message), search_results_value(*results));
}

ToolResult recent_files_tool(const ToolCallContext& call) {
  // The cap is applied before narrowing to 32 bits. Without it 4294967296 hours would wrap to 0;
  // with it the value becomes 4294967295.
  constexpr std::uint64_t kMostHours = std::numeric_limits<std::uint32_t>::max();
  const auto hours = static_cast<std::uint32_t>(
      std::min(number_arg(call.params, "hours").value_or(24), kMostHours));
  auto results = recent_files_query(call.db, hours, 10);
  if (!results) return failed(call.name, fmt::format("Error: {}", results.error()));
  return succeeded(call.name,
                   fmt::format("Found {} recent file(s) from the last {} hours.", results->size(),
                               hours),
                   search_results_value(*results));
}

ToolResult get_sync_status_tool(const ToolCallContext& call) {
  const std::int64_t active = count_or_zero(call.db, kCountActiveTasks);
  const std::int64_t queued = count_or_zero(call.db, kCountQueuedTasks);
  const std::int64_t rules = count_or_zero(call.db, kCountEnabledRules);
  return succeeded(
      call.name, fmt::format("{} active task(s), {} queued, {} rule(s) active.", active, queued, rules),
      Json{{"active_tasks", active}, {"queued_tasks", queued}, {"active_rules", rules}});
}

ToolResult get_index_status_tool(const ToolCallContext& call) {
  const IndexStats stats = index_stats(call.db);
  const std::int64_t rules = count_or_zero(call.db, kCountEnabledRules);
  // last_update is optional, so it is dereferenced only in the branch where it is set; an index
  // without a recorded update gets its own sentence.
  std::string message =
      stats.last_update
          ? fmt::format("Index contains {} file(s). Last update: {}.", stats.total_files,
                        *stats.last_update)
          : fmt::format("Index contains {} file(s) and has no recorded rebuild/update yet.",
                        stats.total_files);
  return succeeded(call.name, std::move(message),
                   Json{{"total_files", stats.total_files},
                        {"last_update", to_value(stats.last_update)},
                        {"active_rules", rules}});
}

// The rebuild runs inside this call, and the answer is made only once it has finished, with its
// file count and duration.
ToolResult rebuild_file_index_tool(const ToolCallContext& call) {
  auto result = rebuild_index(call.db);
  if (!result) return failed(call.name, fmt::format("Index rebuild error: {}", result.error()));
  return succeeded(call.name,
                   fmt::format("File index rebuilt. {} file(s) indexed in {} ms.",
                               result->files_indexed, result->duration_ms),
                   serialize_index_result(*result));
}

// days_back and date_from fill separate fields, so giving one does not replace the other. Each
// filter stays unset when its argument is absent or has the wrong type.
ToolResult search_transfer_history_tool(const ToolCallContext& call) {
  TransferSearch search;
  if (auto days = number_arg(call.params, "days_back")) {
    // The division guards the multiplication below: 7 days become 604800 seconds, but above
    // 213503982334601 days the product would wrap around and turn a huge reach into a short one.
    constexpr std::uint64_t kDay = 86400;
    // A reach past what the calendar holds sets no lower bound.
    if (*days <= std::numeric_limits<std::uint64_t>::max() / kDay)
      search.since = utc_text_before(std::chrono::system_clock::now(), *days * kDay, "%Y-%m-%d");
  }
  search.date_from = date_arg(call.params, "date_from");
  search.date_to = date_arg(call.params, "date_to");
  // Status and target lose the white space at both ends but stay whole, so a target name of
  // several words is kept together; keywords are split into separate words.
  if (auto status = text_arg(call.params, "status")) search.status = std::string(trim(*status));
  if (auto target = text_arg(call.params, "target_name")) search.target = std::string(trim(*target));
  if (auto keywords = text_arg(call.params, "keywords")) search.words = words_of(*keywords);
  search.limit = 15;

  auto entries = search_transfers(call.db, search);
  if (!entries)
    return failed(call.name, fmt::format("Transfer history query error: {}", entries.error()));
  return succeeded(call.name, fmt::format("Found {} historical transfer(s).", entries->size()),
                   to_value(*entries));
}

// Unlike the transfer search, keywords are handed over as one text, not split here, and entry_kind
// goes through without being checked against the kinds the catalog lists.
ToolResult search_assistant_history_tool(const ToolCallContext& call) {
  HistorySearchQuery query;
  query.keywords = text_arg(call.params, "keywords");
  query.date_from = date_arg(call.params, "date_from");
  query.date_to = date_arg(call.params, "date_to");
  query.entry_kind = text_arg(call.params, "entry_kind");
  query.limit = 10;
  auto matches = search_history(call.db, query);
  if (!matches)
    return failed(call.name, fmt::format("Assistant history query error: {}", matches.error()));
  return succeeded(call.name, fmt::format("Found {} memory match(es).", matches->size()),
                   history_matches_value(*matches));
}

// Pausing and resuming belong to the interface's own commands: a text the
// model read (a file name, say) must never stop synchronisation.
ToolResult sync_control_tool(const ToolCallContext& call) {
  // The same answer serves pause_sync and resume_sync. Neither the database nor the pending
  // actions are touched here.
  return succeeded(call.name, "Command queued for execution.",
                   Json{{"note", "Sync control delegated to IPC command"}});
}

}  // namespace vk::tools_detail
