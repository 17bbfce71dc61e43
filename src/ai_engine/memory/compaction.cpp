// Folding old entries into the thread summary, and the context of a turn.
#include <algorithm>
#include <limits>

#include "ai_engine/memory/memory.h"
#include "ai_engine/memory/memory_internal.h"
#include "lib/text.h"
#include "storage/assistant_memory.h"

namespace vk {
namespace {

using memory_detail::char_count;
using memory_detail::db_read;
using memory_detail::db_write;


constexpr std::size_t kLineTextChars = 180;
constexpr std::size_t kToolDataChars = 1400;
constexpr std::size_t kSearchResultLines = 10;

// The stored payload as JSON; discarded when it is absent or not JSON.
Json parse_payload(const std::optional<std::string>& payload) {
  if (!payload) return Json(Json::value_t::discarded);
  // The last argument turns exceptions off, so malformed text gives a discarded value and not a
  // throw.
  return Json::parse(*payload, nullptr, false);
}

// The member `key` when the payload is an object holding a text there.
std::optional<std::string> text_member(const Json& payload, std::string_view key) {
  // A discarded value is not an object either, so callers can pass the result of parse_payload
  // without checking it first.
  if (!payload.is_object()) return std::nullopt;
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Gives one labelled entry for the summary, or none for a kind not handled here; such an entry
// adds no text but can still move the mark.
std::optional<std::string> summary_line(const AssistantCompactionEntry& entry) {
  const std::string text = truncate_chars(entry.content, kLineTextChars);
  if (entry.entry_kind == "user_message") {
    return fmt::format("[{}][usuario] {}", entry.created_at, text);
  }
  if (entry.entry_kind == "assistant_message") {
    return fmt::format("[{}][asistente] {}", entry.created_at, text);
  }
  if (entry.entry_kind == "tool_result") {
    // A payload that is absent, malformed or without a text "tool_name" falls back to the label
    // "tool".
    const std::string tool =
        text_member(parse_payload(entry.structured_payload), "tool_name").value_or("tool");
    return fmt::format("[{}][tool:{}] {}", entry.created_at, tool, text);
  }
  if (entry.entry_kind == "assistant_event") {
    return fmt::format("[{}][evento] {}", entry.created_at, text);
  }
  return std::nullopt;
}

// Folds the entries between the stored mark and the newest `window` entries into the summary. It
// must run inside the caller's transaction, because the mark it reads decides what it later
// writes.
Result<void> compact_in_transaction(Database& db, std::string_view thread_id,
                                    std::size_t summary_chars, std::size_t window) {
  auto state = read_thread_summary_state(db, thread_id);
  if (!state) return db_read(state.error());
  // Clamped before the cast, since a larger window would turn into a negative row count.
  const auto window_rows = static_cast<std::int64_t>(
      std::min<std::size_t>(window, std::numeric_limits<std::int64_t>::max()));
  auto kept = newest_assistant_entry_ids(db, thread_id, window_rows);
  if (!kept) return db_read(kept.error());
  // The smallest id in the window is where folding stops: with kept ids 12, 11 and 9 it is 9. With
  // nothing kept, the largest integer leaves no upper bound in practice.
  const std::int64_t boundary = kept->empty() ? std::numeric_limits<std::int64_t>::max()
                                              : *std::min_element(kept->begin(), kept->end());

  std::vector<AssistantCompactionEntry> folded;
  auto visited = visit_entries_to_fold(db, thread_id, state->last_compacted_entry_id, boundary,
                                       [&](const Statement& row) {
                                         // A row that does not map is skipped and does not fail
                                         // the compaction.
                                         if (auto entry = compaction_entry_from_row(row)) {
                                           folded.push_back(std::move(*entry));
                                         }
                                       });
  if (!visited) return db_read(visited.error());
  if (folded.empty()) return {};

  std::string lines;
  for (const auto& entry : folded) {
    auto line = summary_line(entry);
    if (!line) continue;
    if (!lines.empty()) lines += '\n';
    lines += *line;
  }
  // When no entry gave a line, nothing is stored and the mark stays, so the same entries are
  // visited again next time.
  if (lines.empty()) return {};

  const std::string_view old_summary = trim(state->summary_text);
  const std::string merged =
      old_summary.empty() ? lines : fmt::format("{}\n{}", old_summary, lines);
  // New lines go after the old summary and the cut drops lines from the front, so the oldest text
  // is lost first.
  const std::string summary = cut_summary(merged, summary_chars);
  // Summary and mark are stored together, the mark being the id of the last entry visited, even if
  // that entry gave no line.
  if (auto stored = store_thread_summary(db, thread_id, summary, folded.back().id); !stored) {
    return db_write(stored.error());
  }
  return {};
}

// The thread's newest entry of a kind, its text checked like a row's.
Result<std::optional<StoredEntryText>> newest_entry(Database& db, std::string_view thread_id,
                                                    std::string_view kind) {
  auto newest = newest_assistant_entry_of_kind(db, thread_id, kind);
  if (!newest) return db_read(newest.error());
  // An absent entry passes through as an empty optional; text that is not valid UTF-8 is reported
  // as a read error. The payload is not checked here.
  if (*newest && !is_valid_utf8((*newest)->content_normalized)) {
    return db_read("Invalid UTF-8 text at index: 0");
  }
  return newest;
}

// Builds a heading from the tool's name and message, then adds its data: a short file list for the
// two file searches, cut JSON for other tools. A payload that is not JSON gives the entry's plain
// text alone.
std::string tool_context_text(const StoredEntryText& entry) {
  const Json payload = parse_payload(entry.structured_payload);
  if (payload.is_discarded()) return entry.content_normalized;
  const std::string name = text_member(payload, "tool_name").value_or("unknown_tool");
  const std::string message = text_member(payload, "message").value_or(entry.content_normalized);
  // Stays null when the payload is not an object or has no "data", which leaves the heading on its
  // own below.
  Json data = nullptr;
  if (payload.is_object()) {
    if (auto it = payload.find("data"); it != payload.end()) data = *it;
  }
  const std::string head = fmt::format("Recent tool result [{}]: {}", name, message);
  if (name == "search_files" || name == "recent_files") {
    // Data that does not parse as search results falls through to the general JSON form.
    if (auto results = parse_search_results(data)) {
      const auto lines = format_search_result_lines(*results);
      if (lines.empty()) return head;
      return fmt::format("{}\n{}", head, fmt::join(lines, "\n"));
    }
  }
  if (data.is_null()) return head;
  return fmt::format("{}\n{}", head, truncate_chars(write_compact_value(data), kToolDataChars));
}

}  // namespace

// Trims first, then counts characters and not bytes. The ellipsis takes one place of the limit:
// "abcdefg" with limit 5 becomes "abcd…".
std::string truncate_chars(std::string_view text, std::size_t limit) {
  const std::string_view trimmed = trim(text);
  if (char_count(trimmed) <= limit) return std::string(trimmed);
  // Must come before the subtraction below, where `limit - 1` would wrap around at 0.
  if (limit == 0) return {};
  return fmt::format("{}…", memory_detail::char_prefix(trimmed, limit - 1));
}

// Keeps whole lines from the end while they fit. With budget 10, the lines "aaaa", "bbbb" and
// "cccc" cost 5 each, so the last two are kept and the first is dropped. If the last line alone
// exceeds the budget, the result is empty.
std::string cut_summary(std::string_view text, std::size_t budget) {
  if (char_count(text) <= budget) return std::string(trim(text));
  const auto lines = split_lines(text);
  std::size_t total = 0;
  std::size_t first_kept = lines.size();
  while (first_kept > 0) {
    // The extra 1 pays for the line break, so the joined lines stay within the budget.
    const std::size_t cost = char_count(lines[first_kept - 1]) + 1;
    if (total + cost > budget) break;
    total += cost;
    --first_kept;
  }
  std::string kept;
  for (std::size_t i = first_kept; i < lines.size(); ++i) {
    if (i > first_kept) kept += '\n';
    kept += lines[i];
  }
  return std::string(trim(kept));
}

std::vector<std::string> format_search_result_lines(const std::vector<SearchResult>& results) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < results.size() && i < kSearchResultLines; ++i) {
    lines.push_back(fmt::format("- {} ({})", results[i].filename, results[i].path));
  }
  return lines;
}

Result<void> compact_thread(Database& db, std::string_view thread_id, std::size_t summary_chars,
                            std::size_t window) {
  // One transaction from the first read to the update: another connection
  // compacting the same thread waits, so no entry is folded twice and the
  // mark never moves back.
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return db_write(transaction.error());
  // A failure returns before the commit; having nothing to fold counts as success and commits
  // without changes.
  if (auto compacted = compact_in_transaction(db, thread_id, summary_chars, window); !compacted) {
    return compacted;
  }
  if (auto committed = transaction->commit(); !committed) return db_write(committed.error());
  return {};
}

// Looks at the newest event alone: if that one is a proposed pending action, the answer is none,
// and no older event is searched for.
Result<std::optional<std::string>> last_assistant_event(Database& db, std::string_view thread_id) {
  auto newest = newest_entry(db, thread_id, "assistant_event");
  if (!newest) return std::unexpected(std::move(newest.error()));
  if (!*newest) return std::optional<std::string>{};
  const Json payload = parse_payload((*newest)->structured_payload);
  // A missing "event_type" compares unequal, so an event without a readable payload is still
  // returned.
  if (text_member(payload, "event_type") == "pending_action_proposed") {
    return std::optional<std::string>{};
  }
  return std::optional<std::string>(std::move((*newest)->content_normalized));
}

// Gathers the summary, recent messages, latest tool result and latest event of the active thread.
// The first failing step ends it, and no partial context is returned.
Result<MemoryContext> build_memory_context(Database& db, bool cloud_provider) {
  auto thread = active_thread_id(db);
  if (!thread) return std::unexpected(std::move(thread.error()));
  const MemoryBudget budget = memory_budget(cloud_provider);
  // Compacts before the summary is read below, so entries folded now are already in it. The same
  // window then limits the recent messages.
  if (auto compacted = compact_thread(db, *thread, budget.summary_chars, budget.window);
      !compacted) {
    return std::unexpected(std::move(compacted.error()));
  }

  MemoryContext context;
  context.thread_id = *thread;
  auto summary = read_thread_summary(db, *thread);
  if (!summary) return db_read(summary.error());
  context.summary_text = std::move(*summary);

  std::vector<std::pair<std::string, std::string>> messages;
  auto visited = visit_recent_messages(
      db, *thread, static_cast<std::int64_t>(budget.window), [&](const Statement& row) {
        if (auto message = context_message_from_row(row)) {
          messages.emplace_back(std::move(message->role), std::move(message->content));
        }
      });
  if (!visited) return db_read(visited.error());
  // Turns the visiting order round before the messages are handed on.
  std::reverse(messages.begin(), messages.end());
  context.recent_messages = std::move(messages);

  auto tool = newest_entry(db, *thread, "tool_result");
  if (!tool) return std::unexpected(std::move(tool.error()));
  if (*tool) context.tool_context = tool_context_text(**tool);

  auto event = last_assistant_event(db, *thread);
  if (!event) return std::unexpected(std::move(event.error()));
  context.prior_event = std::move(*event);
  return context;
}

}  // namespace vk
