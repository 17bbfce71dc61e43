// Threads and entries: the active thread, rotation, appending, clearing and
// the chat history list.
#include <algorithm>
#include <exception>

#include "ai_engine/memory/memory.h"
#include "ai_engine/memory/memory_internal.h"
#include "lib/text.h"
#include "lib/uuid.h"
#include "storage/assistant_memory.h"
#include "storage/settings.h"

namespace vk {
namespace {

using memory_detail::db_read;
using memory_detail::db_write;

constexpr std::int64_t kChatHistoryLimit = 200;

// The body of `rotate_thread`, inside the caller's transaction.
Result<std::string> rotate_in_transaction(Database& db) {
  auto old_id = get_setting(db, kActiveThreadSetting);
  if (!old_id) return db_read(old_id.error());
  // The outer result tells whether the read worked, the inner optional whether the setting is
  // there. An absent or blank setting simply means there is no old thread to archive.
  if (*old_id && !trim(**old_id).empty()) {
    // An old thread without entries stays as it is; failures here only
    // leave the old thread unmarked.
    auto entries = count_assistant_entries(db, **old_id);
    if (entries && *entries > 0) (void)archive_assistant_thread(db, **old_id);
  }
  auto id = new_uuid_v4();
  if (!id) return db_write(id.error());
  // The row comes before the setting that names it. If either write fails, the error leaves the
  // caller's transaction uncommitted, so the setting does not move to a thread that was not
  // created.
  if (auto inserted = insert_assistant_thread(db, *id, kMemoryIdentity); !inserted) {
    return db_write(inserted.error());
  }
  if (auto stored = set_setting(db, kActiveThreadSetting, *id); !stored) {
    return db_write(stored.error());
  }
  return id;
}

// Reads the setting and may replace it, so both steps must share the caller's transaction;
// otherwise two connections could each find no thread and each create one.
Result<std::string> active_in_transaction(Database& db) {
  auto stored = get_setting(db, kActiveThreadSetting);
  if (!stored) return db_read(stored.error());
  if (*stored && !trim(**stored).empty()) {
    // A failed check counts as a vanished thread: a new one replaces it.
    auto exists = assistant_thread_exists(db, **stored);
    if (exists && *exists) return std::move(**stored);
  }
  return rotate_in_transaction(db);
}

// Runs `body` in one immediate transaction, committed when it succeeds.
template <class Body>
auto in_write_transaction(Database& db, Body&& body) -> decltype(body()) {
  // Immediate mode takes SQLite's write lock before `body` reads anything, so no other connection
  // can write between its reads and writes. Such transactions do not nest: a body must call the
  // `_in_transaction` helpers, not `active_thread_id` or `rotate_thread`.
  auto transaction = Transaction::begin(db, TransactionKind::Immediate);
  if (!transaction) return db_write(transaction.error());
  auto result = body();
  // Leaves without a commit, so the error of `body` reaches the caller unchanged.
  if (!result) return result;
  // A failed commit replaces a successful result, so an id is returned only once its writes are
  // committed.
  if (auto committed = transaction->commit(); !committed) return db_write(committed.error());
  return result;
}

}  // namespace

MemoryBudget memory_budget(bool cloud_provider) {
  return cloud_provider ? MemoryBudget{2000, 14} : MemoryBudget{1200, 10};
}

std::string normalize_entry_text(std::string_view text) {
  const std::string valid = is_valid_utf8(text) ? std::string(text) : utf8_lossy(text);
  std::string joined;
  joined.reserve(valid.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t nl = valid.find('\n', pos);
    std::string_view line = std::string_view(valid).substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    // The "\r" of a "\r\n" ends up at the end of its line and goes as white space. "a
    // \r\n\r\nb\t\n" is joined as "a\n\nb\n", and the final trim makes it "a\n\nb".
    joined += memory_detail::trim_end(line);
    // The last line has no newline after it, so the loop ends before adding one. Empty text passes
    // through once and stays empty.
    if (nl == std::string::npos) break;
    joined += '\n';
    pos = nl + 1;
  }
  return std::string(trim(joined));
}

Result<std::string> active_thread_id(Database& db) {
  return in_write_transaction(db, [&] { return active_in_transaction(db); });
}

Result<std::string> rotate_thread(Database& db) {
  return in_write_transaction(db, [&] { return rotate_in_transaction(db); });
}

Result<std::string> append_entry(Database& db, std::string_view source_channel, EntryKind kind,
                                 std::string_view content, const std::optional<Json>& payload,
                                 bool cloud_provider) {
  // Runs and commits its own transaction, so the thread exists before the entry is inserted and
  // none is open when `compact_thread` starts its own.
  auto thread = active_thread_id(db);
  if (!thread) return thread;
  const std::string normalized = normalize_entry_text(content);
  std::optional<std::string> payload_text;
  if (payload) {
    try {
      // `dump` throws on strings that are not valid UTF-8. Serializing before the insert means
      // such a payload stores no entry at all.
      payload_text = payload->dump();
    } catch (const std::exception& e) {
      return fail(fmt::format("Serialize payload: {}", e.what()));
    }
  }
  auto inserted = insert_assistant_entry(
      db, {*thread, source_channel, entry_kind_text(kind), normalized, std::move(payload_text)});
  if (!inserted) return db_write(inserted.error());
  if (auto touched = touch_assistant_thread(db, *thread); !touched) {
    return db_write(touched.error());
  }
  const MemoryBudget budget = memory_budget(cloud_provider);
  // Runs after the insert, so the new entry already counts towards the window of newest entries.
  if (auto compacted = compact_thread(db, *thread, budget.summary_chars, budget.window);
      !compacted) {
    return std::unexpected(std::move(compacted.error()));
  }
  return thread;
}

Result<std::string> clear_thread(Database& db) {
  // Has to finish before the transaction below begins, as the two cannot be nested.
  auto thread = active_thread_id(db);
  if (!thread) return thread;
  // Entries and summary go together, so a cleared thread never keeps a
  // summary of entries it no longer has.
  return in_write_transaction(db, [&]() -> Result<std::string> {
    if (auto deleted = delete_assistant_entries(db, *thread); !deleted) {
      return db_write(deleted.error());
    }
    if (auto reset = reset_assistant_thread(db, *thread); !reset) return db_write(reset.error());
    return *thread;
  });
}

Result<AssistantThreadState> recent_chat_entries(Database& db) {
  auto thread = active_thread_id(db);
  if (!thread) return std::unexpected(std::move(thread.error()));
  AssistantThreadState state{*thread, {}};
  auto visited = visit_chat_entries(db, *thread, kChatHistoryLimit, [&](const Statement& row) {
    // Unreadable rows are skipped, which leaves the list shorter instead of failing the whole
    // view.
    if (auto entry = chat_entry_from_row(row)) state.entries.push_back(std::move(*entry));
  });
  if (!visited) return db_read(visited.error());
  // The visit runs from the newest message back, so that the limit drops the oldest ones. With 250
  // messages it yields the 250th down to the 51st, and the reversal puts the 51st first.
  std::reverse(state.entries.begin(), state.entries.end());
  return state;
}

}  // namespace vk
