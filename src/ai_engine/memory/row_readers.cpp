// The memory's records read back from their rows, and their JSON forms.
#include <limits>

#include <fmt/format.h>

#include "ai_engine/memory/memory.h"
#include "lib/text.h"

namespace vk {
namespace {

// Reads each column into its member in order; stops at the first failure.
class RowReader {
 public:
  // The row is held by reference, so the reader has to finish before the statement steps on. The
  // functions below build it as a temporary and keep only its result.
  explicit RowReader(const Statement& row) : row_(row) {}
  // `next_` moves on with each call, so a column is chosen by the call's place in the chain alone.
  // Reordering a chain, or a query's columns, without the other makes members read the wrong
  // column.
  RowReader& text(std::string& out) { return take(row_.column_utf8(next_++), out); }
  RowReader& optional_text(std::optional<std::string>& out) {
    // A NULL column is a value here, not a failure: it leaves the member empty and the chain goes
    // on.
    return take(row_.column_optional_utf8(next_++), out);
  }
  RowReader& int64(std::int64_t& out) { return take(row_.column_int64(next_++), out); }
  // Hands out a copy of the error, so the outcome stays usable after the temporary reader is gone.
  // An empty `error_` stands for "nothing failed so far".
  Result<void> result() const {
    if (error_.empty()) return {};
    return fail(error_);
  }

 private:
  template <class T>
  RowReader& take(Result<T> value, T& out) {
    // After a failure the later columns are still fetched, but their values are dropped here. The
    // first error is thus the one reported, and the members after it keep their defaults.
    if (!error_.empty()) return *this;
    if (value)
      out = std::move(*value);
    else
      error_ = std::move(value.error());
    return *this;
  }

  const Statement& row_;
  int next_ = 0;
  std::string error_;
};

// The pointer leads into `object` and lives no longer than it does; null means the key is absent.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A non-negative JSON integer (3.0, -1 and "3" are not).
std::optional<std::uint64_t> non_negative_integer(const Json* value) {
  if (value == nullptr) return std::nullopt;
  // The parser stores a plain non-negative integer as unsigned, so values above the signed 64-bit
  // range are kept whole.
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  // Checked for its sign before the cast, because a negative value would otherwise turn into a
  // huge unsigned one.
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  }
  return std::nullopt;
}

std::optional<std::uint32_t> low_32_bits(std::optional<std::uint64_t> value) {
  if (!value) return std::nullopt;
  // Larger values are reduced to their low 32 bits rather than refused: 4294967297 (2^32 + 1)
  // becomes 1.
  return static_cast<std::uint32_t>(*value & std::numeric_limits<std::uint32_t>::max());
}

// Each key on its own: one malformed key leaves the others readable.
void read_chat_payload(std::string_view text, AssistantChatEntry& entry) {
  // With exceptions turned off, malformed text gives a discarded value, which is not an object, so
  // the next line leaves every payload field absent.
  const Json payload = Json::parse(text, nullptr, false);
  if (!payload.is_object()) return;
  if (const Json* results = member(payload, "search_results"); results && results->is_array()) {
    // The list is taken whole or not at all: when parsing fails, the field stays absent instead of
    // holding a part of it.
    if (auto list = parse_search_results(*results)) entry.search_results = std::move(*list);
  }
  if (const Json* files = member(payload, "affected_files"); files && files->is_array()) {
    if (auto list = read_text_list(*files)) entry.affected_files = std::move(*list);
  }
  // Assigned without a check, since a missing key arrives as null and passes through both helpers
  // as an absent value.
  entry.file_count = low_32_bits(non_negative_integer(member(payload, "file_count")));
  entry.tokens = low_32_bits(non_negative_integer(member(payload, "tokens")));
  entry.duration_ms = non_negative_integer(member(payload, "duration_ms"));
}

}  // namespace

std::string_view entry_kind_text(EntryKind kind) { return value_text(kind); }

std::string_view role_of_entry_kind(std::string_view entry_kind) {
  return entry_kind == "user_message" ? "user" : "assistant";
}

Result<AssistantCompactionEntry> compaction_entry_from_row(const Statement& row) {
  AssistantCompactionEntry entry;
  auto read = RowReader(row)
                  .int64(entry.id)
                  .text(entry.entry_kind)
                  .text(entry.content)
                  .optional_text(entry.structured_payload)
                  .text(entry.created_at)
                  .result();
  // The partly filled entry is dropped here, so a caller gets either a complete record or the
  // error.
  if (!read) return std::unexpected(std::move(read.error()));
  return entry;
}

Result<AssistantContextMessage> context_message_from_row(const Statement& row) {
  // The kind is needed only to derive the role, so it is read into a local and not returned.
  std::string kind;
  AssistantContextMessage message;
  auto read = RowReader(row).text(kind).text(message.content).result();
  if (!read) return std::unexpected(std::move(read.error()));
  message.role = role_of_entry_kind(kind);
  return message;
}

Result<AssistantChatEntry> chat_entry_from_row(const Statement& row) {
  AssistantChatEntry entry;
  std::string kind;
  std::optional<std::string> payload;
  auto read = RowReader(row)
                  .int64(entry.id)
                  .text(kind)
                  .text(entry.content)
                  .optional_text(payload)
                  .text(entry.created_at)
                  .text(entry.source_channel)
                  .result();
  if (!read) return std::unexpected(std::move(read.error()));
  entry.role = role_of_entry_kind(kind);
  // The payload is looked at only once all columns have been read. It can add fields but cannot
  // fail the row, as `read_chat_payload` reports nothing.
  if (payload) read_chat_payload(*payload, entry);
  return entry;
}

Result<AssistantHistoryMatch> history_match_from_row(const Statement& row) {
  AssistantHistoryMatch match;
  auto read = RowReader(row)
                  .text(match.thread_id)
                  .text(match.source_channel)
                  .text(match.entry_kind)
                  .text(match.content)
                  .text(match.created_at)
                  .result();
  if (!read) return std::unexpected(std::move(read.error()));
  return match;
}

std::string write_thread_state(const AssistantThreadState& state) { return write_compact(state); }

Json history_matches_value(const std::vector<AssistantHistoryMatch>& matches) {
  return to_value(matches);
}

}  // namespace vk
