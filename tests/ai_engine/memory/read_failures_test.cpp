// A read of the memory's rows that fails part-way is an error, never a
// shorter answer: the connection is interrupted at points spread over
// each read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <functional>

#include "ai_engine/memory/memory_fixture.h"

namespace vk {
namespace {

// Interrupts every statement of the connection once `left` steps of its
// virtual machine have run.
struct StepBudget {
  long left = LONG_MAX;
  static int spend(void* self) { return --static_cast<StepBudget*>(self)->left < 0 ? 1 : 0; }
};

using MemoryReads = test::MemoryTest;

TEST_F(MemoryReads, APartWayFailureIsAnErrorNotAShorterList) {
  for (int i = 0; i < 40; ++i) {
    append(EntryKind::UserMessage, fmt::format("mensaje {}", i));
    append(EntryKind::AssistantMessage, fmt::format("respuesta {}", i));
  }
  struct Case {
    std::string name;
    std::function<Result<std::size_t>()> read;  // the number of rows answered
  };
  const std::vector<Case> cases = {
      {"chat history",
       [&]() -> Result<std::size_t> {
         auto state = recent_chat_entries(db);
         if (!state) return fail(state.error());
         return state->entries.size();
       }},
      {"history search",
       [&]() -> Result<std::size_t> {
         HistorySearchQuery query;
         query.keywords = "mensaje";
         query.limit = 25;
         auto found = search_history(db, query);
         if (!found) return fail(found.error());
         return found->size();
       }},
      {"turn context",
       [&]() -> Result<std::size_t> {
         auto context = build_memory_context(db, true);
         if (!context) return fail(context.error());
         return context->recent_messages.size();
       }},
  };
  for (const Case& c : cases) {
    StepBudget counter;
    sqlite3_progress_handler(db.handle(), 1, &StepBudget::spend, &counter);
    auto whole = c.read();
    ASSERT_TRUE(whole.has_value()) << c.name << ": " << whole.error();
    ASSERT_GT(*whole, 1u) << c.name;
    const long steps = LONG_MAX - counter.left;
    std::size_t failures = 0;
    for (long cut = steps / 64; cut < steps; cut += std::max(1L, steps / 64)) {
      StepBudget budget{cut};
      sqlite3_progress_handler(db.handle(), 1, &StepBudget::spend, &budget);
      auto part = c.read();
      if (part) {
        EXPECT_EQ(*part, *whole) << c.name << " cut after " << cut << " of " << steps << " steps";
      } else {
        ++failures;
        EXPECT_TRUE(part.error().starts_with("DB ")) << c.name << ": " << part.error();
      }
    }
    sqlite3_progress_handler(db.handle(), 0, nullptr, nullptr);
    EXPECT_GT(failures, 0u) << c.name << ": no cut landed in the read";
  }
}

}  // namespace
}  // namespace vk
