// The assistant's memory tables, `assistant_threads` and `assistant_entries`:
// every statement the conversation memory runs. Each accessor runs on the
// caller's connection under the caller's lock and returns SQLite's own text
// on failure; the memory adds its context.
//
// Queries that yield many entries hand each row to a visitor, which reads
// the columns itself and may skip the row. A step that fails ends the rows
// there without an error, so the caller keeps what it read before.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "storage/sqlite.h"

namespace vk {

using RowVisitor = std::function<void(const Statement& row)>;

// ---- threads -----------------------------------------------------------------

Result<bool> assistant_thread_exists(Database& db, std::string_view thread_id);
// A new thread with an empty summary, not archived, stamped now.
Result<void> insert_assistant_thread(Database& db, std::string_view thread_id,
                                     std::string_view identity_key);
// archived = 1 and a fresh updated_at.
Result<void> archive_assistant_thread(Database& db, std::string_view thread_id);
// A fresh updated_at.
Result<void> touch_assistant_thread(Database& db, std::string_view thread_id);

struct ThreadSummaryState {
  std::string summary_text;
  std::int64_t last_compacted_entry_id = 0;
};
// Fails when the thread has no row.
Result<ThreadSummaryState> read_thread_summary_state(Database& db, std::string_view thread_id);
// Fails when the thread has no row.
Result<std::string> read_thread_summary(Database& db, std::string_view thread_id);
// The summary and compaction mark, with updated_at and last_compacted_at now.
Result<void> store_thread_summary(Database& db, std::string_view thread_id,
                                  std::string_view summary_text, std::int64_t last_compacted_id);
// Empty summary, mark 0, last_compacted_at NULL, updated_at now.
Result<void> reset_assistant_thread(Database& db, std::string_view thread_id);

// ---- entries -----------------------------------------------------------------

struct NewAssistantEntry {
  std::string_view thread_id;
  std::string_view source_channel;
  std::string_view entry_kind;
  std::string_view content_normalized;
  std::optional<std::string> structured_payload;
};
// The new entry's id.
Result<std::int64_t> insert_assistant_entry(Database& db, const NewAssistantEntry& entry);
Result<std::int64_t> count_assistant_entries(Database& db, std::string_view thread_id);
// Entries deleted.
Result<std::int64_t> delete_assistant_entries(Database& db, std::string_view thread_id);

// Ids of the thread's newest `limit` entries, highest first.
Result<std::vector<std::int64_t>> newest_assistant_entry_ids(Database& db,
                                                             std::string_view thread_id,
                                                             std::int64_t limit);
// Rows (id, entry_kind, content_normalized, structured_payload, created_at)
// with after_id < id < before_id, lowest id first.
Result<void> visit_entries_to_fold(Database& db, std::string_view thread_id,
                                   std::int64_t after_id, std::int64_t before_id,
                                   const RowVisitor& visit);
// Rows (entry_kind, content_normalized) of the newest `limit` user and
// assistant messages, newest first.
Result<void> visit_recent_messages(Database& db, std::string_view thread_id, std::int64_t limit,
                                   const RowVisitor& visit);
// Rows (id, entry_kind, content_normalized, structured_payload, created_at,
// source_channel) of the newest `limit` user and assistant messages, newest
// first.
Result<void> visit_chat_entries(Database& db, std::string_view thread_id, std::int64_t limit,
                                const RowVisitor& visit);

struct StoredEntryText {
  std::string content_normalized;
  std::optional<std::string> structured_payload;
};
// The thread's newest entry of that kind; empty when it has none.
Result<std::optional<StoredEntryText>> newest_assistant_entry_of_kind(Database& db,
                                                                      std::string_view thread_id,
                                                                      std::string_view entry_kind);

// Filters of a search over every thread of one identity. Each present filter
// adds its condition: the kind as is, every word as a substring (LIKE, so
// "%" and "_" inside a word act as wildcards), created_at from the first
// instant of `created_from` and up to the last second of the day `created_to`.
struct AssistantEntrySearch {
  std::string identity_key;
  std::optional<std::string> entry_kind;
  std::vector<std::string> words;
  std::optional<std::string> created_from;
  std::optional<std::string> created_to;
  std::int64_t limit = 10;
};
// Rows (thread_id, source_channel, entry_kind, content_normalized,
// created_at), newest created_at first. Every value is bound.
Result<void> visit_entry_search(Database& db, const AssistantEntrySearch& search,
                                const RowVisitor& visit);

}  // namespace vk
