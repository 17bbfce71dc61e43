// The assistant's one conversation memory, shared by the desktop chat, the
// Telegram bot and the account link: threads and their entries, the folding
// of old entries into a thread summary, the context handed to each turn, the
// chat history the interface lists and the search over every thread.
//
// Every operation runs on a connection whose mutex the caller holds and
// locks nothing itself. The memory is written through more than one
// connection, so each read-then-write step (choosing or creating the active
// thread, a compaction) runs in its own immediate transaction; callers must
// not have a transaction open on the connection.
//
// Errors are "DB read: {}", "DB write: {}" and "Serialize payload: {}".
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"
#include "records/assistant_records.h"
#include "records/json_conventions.h"
#include "storage/sqlite.h"

namespace vk {

enum class EntryKind { UserMessage, AssistantMessage, ToolResult, AssistantEvent };

template <>
struct ValueSet<EntryKind> {
  static constexpr std::string_view texts[] = {"user_message", "assistant_message", "tool_result",
                                               "assistant_event"};
};

// The stored text of a kind ("user_message", …).
std::string_view entry_kind_text(EntryKind kind);

// Source channels, stored as the writer passes them.
inline constexpr std::string_view kChannelDesktop = "desktop";
inline constexpr std::string_view kChannelTelegram = "telegram";
inline constexpr std::string_view kChannelQuilm = "quilm";

// The one identity that owns every thread.
inline constexpr std::string_view kMemoryIdentity = "primary_operator";
// The setting that names the active thread.
inline constexpr std::string_view kActiveThreadSetting = "assistant_active_thread_id";

// ---- records -------------------------------------------------------------------

// One chat message of the history view. The payload fields are absent when
// the stored payload does not hold them in their form.
struct AssistantChatEntry {
  std::int64_t id = 0;
  std::string role;  // "user" or "assistant"
  std::string content;
  std::string created_at;
  std::string source_channel;
  std::optional<std::vector<SearchResult>> search_results;
  std::optional<std::vector<std::string>> affected_files;
  std::optional<std::uint32_t> file_count;
  std::optional<std::uint32_t> tokens;
  std::optional<std::uint64_t> duration_ms;
};

// The chat view of the active thread, oldest entry first.
struct AssistantThreadState {
  std::string thread_id;
  std::vector<AssistantChatEntry> entries;
};

// One hit of `search_history`.
struct AssistantHistoryMatch {
  std::string thread_id;
  std::string source_channel;
  std::string entry_kind;
  std::string content;
  std::string created_at;
};

// One entry to fold into the summary.
struct AssistantCompactionEntry {
  std::int64_t id = 0;
  std::string entry_kind;
  std::string content;
  std::optional<std::string> structured_payload;
  std::string created_at;
};

// One recent message for the model's context.
struct AssistantContextMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
};

template <>
struct RecordSpec<AssistantChatEntry> {
  static constexpr std::string_view name = "AssistantChatEntry";
  static constexpr auto fields = std::tuple{
      field("id", &AssistantChatEntry::id),
      field("role", &AssistantChatEntry::role),
      field("content", &AssistantChatEntry::content),
      field("created_at", &AssistantChatEntry::created_at),
      field("source_channel", &AssistantChatEntry::source_channel),
      field("search_results", &AssistantChatEntry::search_results),
      field("affected_files", &AssistantChatEntry::affected_files),
      field("file_count", &AssistantChatEntry::file_count),
      field("tokens", &AssistantChatEntry::tokens),
      field("duration_ms", &AssistantChatEntry::duration_ms),
  };
};

template <>
struct RecordSpec<AssistantThreadState> {
  static constexpr std::string_view name = "AssistantThreadState";
  static constexpr auto fields = std::tuple{
      field("thread_id", &AssistantThreadState::thread_id),
      field("entries", &AssistantThreadState::entries),
  };
};

template <>
struct RecordSpec<AssistantHistoryMatch> {
  static constexpr std::string_view name = "AssistantHistoryMatch";
  static constexpr auto fields = std::tuple{
      field("thread_id", &AssistantHistoryMatch::thread_id),
      field("source_channel", &AssistantHistoryMatch::source_channel),
      field("entry_kind", &AssistantHistoryMatch::entry_kind),
      field("content", &AssistantHistoryMatch::content),
      field("created_at", &AssistantHistoryMatch::created_at),
  };
};

// The interface's form: keys in declaration order, absent values as null.
std::string write_thread_state(const AssistantThreadState& state);
// Tool data: a JSON value, so its objects' keys come out in byte order.
Json history_matches_value(const std::vector<AssistantHistoryMatch>& matches);

// ---- row readers ---------------------------------------------------------------
//
// Each reads the current row of its accessor's query. A column of the wrong
// type, or text that is not valid UTF-8, fails the row; callers skip it.

// Columns: id, entry_kind, content_normalized, structured_payload, created_at.
Result<AssistantCompactionEntry> compaction_entry_from_row(const Statement& row);
// Columns: entry_kind, content_normalized.
Result<AssistantContextMessage> context_message_from_row(const Statement& row);
// Columns: id, entry_kind, content_normalized, structured_payload,
// created_at, source_channel. A payload that is not a JSON object, or a key
// not in its form, leaves that field absent; the row still reads.
Result<AssistantChatEntry> chat_entry_from_row(const Statement& row);
// Columns: thread_id, source_channel, entry_kind, content_normalized, created_at.
Result<AssistantHistoryMatch> history_match_from_row(const Statement& row);

// "user" for "user_message", "assistant" for every other kind.
std::string_view role_of_entry_kind(std::string_view entry_kind);

// ---- threads and entries ---------------------------------------------------------

// How much of a thread stays as it is: with a cloud provider 2000 summary
// characters and 14 entries, with the local model 1200 and 10.
struct MemoryBudget {
  std::size_t summary_chars = 0;
  std::size_t window = 0;
};
MemoryBudget memory_budget(bool cloud_provider);

// The thread named by the setting when its row exists; otherwise a new one.
Result<std::string> active_thread_id(Database& db);
// Archives the active thread when it has entries and makes a new, empty one
// active. The new id.
Result<std::string> rotate_thread(Database& db);
// Appends to the active thread and compacts it. The thread's id. The entry
// stays stored when a later step fails, although the error is returned.
Result<std::string> append_entry(Database& db, std::string_view source_channel, EntryKind kind,
                                 std::string_view content, const std::optional<Json>& payload,
                                 bool cloud_provider);
// Empties the active thread in place (entries, summary, mark). Its id.
Result<std::string> clear_thread(Database& db);
// The active thread's newest 200 user and assistant messages, oldest first.
Result<AssistantThreadState> recent_chat_entries(Database& db);

// "\r\n" becomes "\n", every line loses its trailing white space, the whole
// text its leading and trailing white space; empty inner lines stay. Text
// that is not UTF-8 has its bad sequences replaced by U+FFFD first.
std::string normalize_entry_text(std::string_view text);

// ---- compaction and context -----------------------------------------------------

// What a turn takes from the memory.
struct MemoryContext {
  std::string thread_id;
  std::string summary_text;
  std::vector<std::pair<std::string, std::string>> recent_messages;  // (role, content), oldest first
  std::optional<std::string> tool_context;
  std::optional<std::string> prior_event;
};

// Folds every entry older than the newest `window` ones and newer than the
// thread's mark into its summary, one dated line each, and keeps the
// summary within `summary_chars` characters by dropping its oldest lines.
Result<void> compact_thread(Database& db, std::string_view thread_id, std::size_t summary_chars,
                            std::size_t window);
// Compacts the active thread, then reads its summary, its newest messages,
// its newest tool result and its newest event.
Result<MemoryContext> build_memory_context(Database& db, bool cloud_provider);
// The newest event's text, unless that event proposed a pending action.
Result<std::optional<std::string>> last_assistant_event(Database& db, std::string_view thread_id);

// Trimmed; longer than `limit` characters, its first limit − 1 and "…".
// Characters are Unicode scalar values; white space is Unicode's.
std::string truncate_chars(std::string_view text, std::size_t limit);
// The newest lines whose lengths, plus one each, fit in `budget`; trimmed.
std::string cut_summary(std::string_view text, std::size_t budget);
// "- {filename} ({path})" for the first 10 results.
std::vector<std::string> format_search_result_lines(const std::vector<SearchResult>& results);

// ---- search ---------------------------------------------------------------------

struct HistorySearchQuery {
  std::optional<std::string> keywords = std::nullopt;    // every word must occur
  std::optional<std::string> date_from = std::nullopt;   // "2025-03-01"
  std::optional<std::string> date_to = std::nullopt;     // the whole day included
  std::optional<std::string> entry_kind = std::nullopt;  // one of the stored kind texts
  std::uint32_t limit = 0;                // 0: 10; at most 25
};

// Entries of every thread of the memory's identity, active or archived,
// newest first. Blank filters are left out.
Result<std::vector<AssistantHistoryMatch>> search_history(Database& db,
                                                          const HistorySearchQuery& query);

}  // namespace vk
