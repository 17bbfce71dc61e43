// A read of the memory's rows that fails part-way is an error, never a
// shorter answer: the connection is interrupted at points spread over the
// second half of each read, where its rows are read.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <climits>
#include <functional>

#include "ai_engine/memory/memory_fixture.h"

namespace vk {
namespace {

// Interrupts the statement running when `left` steps of the connection's
// virtual machine have passed; the ones after it (a rollback) run.
struct StepBudget {
  long left = LONG_MAX;
  static int spend(void* self) {
    auto* budget = static_cast<StepBudget*>(self);
    if (--budget->left != 0) return 0;
    budget->left = LONG_MAX;
    return 1;
  }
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
    const long steps = LONG_MAX - counter.left;  // a full read never interrupts
    std::size_t failures = 0;
    // The reads begin with the active thread's check, whose failure counts
    // as a vanished thread (a new one replaces it): the cuts fall after it.
    for (long cut = steps / 2; cut < steps; cut += std::max(1L, steps / 64)) {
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
