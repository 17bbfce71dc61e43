// The search over every thread of the memory's identity.
#include <algorithm>

#include "ai_engine/memory/memory.h"
#include "ai_engine/memory/memory_internal.h"
#include "lib/text.h"
#include "storage/assistant_memory.h"

namespace vk {
namespace {

constexpr std::uint32_t kDefaultHits = 10;
constexpr std::uint32_t kMostHits = 25;

// The trimmed filter, or nothing when it is absent or blank.
std::optional<std::string> filter_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  // A view into `value`, hence the copy in the return below.
  const std::string_view trimmed = trim(*value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

Result<std::vector<AssistantHistoryMatch>> search_history(Database& db,
                                                          const HistorySearchQuery& query) {
  AssistantEntrySearch search;
  search.identity_key = kMemoryIdentity;
  search.entry_kind = filter_text(query.entry_kind);
  // Blank keywords leave `words` empty, so the search is then narrowed by the other filters alone.
  if (auto keywords = filter_text(query.keywords)) {
    for (std::string_view word : split_white_space(*keywords)) {
      search.words.emplace_back(word);
    }
  }
  search.created_from = filter_text(query.date_from);
  search.created_to = filter_text(query.date_to);
  // A limit of 0 becomes 10, 7 stays 7 and 100 is cut to 25.
  search.limit = query.limit == 0 ? kDefaultHits : std::min(query.limit, kMostHits);

  std::vector<AssistantHistoryMatch> matches;
  auto visited = visit_entry_search(db, search, [&](const Statement& row) {
    // A row that cannot be read is passed over without ending the visit, so one damaged entry
    // costs only its own hit.
    if (auto match = history_match_from_row(row)) matches.push_back(std::move(*match));
  });
  // Only a failure of the visit itself fails the search, and the hits gathered until then are
  // dropped with it.
  if (!visited) return memory_detail::db_read(visited.error());
  return matches;
}

}  // namespace vk
