/*
 * Exercises a numbered event queue through push, wait_after and close. Numbers start at 1 in push
 * order; a reader passes the last number it has seen, gets the events after it, and receives
 * `next` to hand to its following call. The blocking cases run the wait on a second thread, with
 * limits far below the wait's own timeout, so a real wake-up can be told from a wait that ran out.
 */
#include "platform/event_hub.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace vk {
namespace {

using namespace std::chrono_literals;

std::vector<std::string> names(const EventBatch& batch) {
  std::vector<std::string> out;
  for (const HubEvent& event : batch.events) out.push_back(event.name);
  return out;
}

TEST(EventHub, HandsOutEventsAfterTheGivenNumberInOrder) {
  EventHub hub;
  ASSERT_TRUE(hub.push("a", R"({"n":1})"));
  ASSERT_TRUE(hub.push("b", "2"));
  ASSERT_TRUE(hub.push("c", "null"));

  EventBatch all = hub.wait_after(0, 0ms);
  EXPECT_EQ(names(all), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(all.next, 3u);
  EXPECT_EQ(all.events[0].payload, Json::parse(R"({"n":1})"));

  EventBatch rest = hub.wait_after(1, 0ms);
  EXPECT_EQ(names(rest), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(rest.next, 3u);
}

TEST(EventHub, AnEmptyWaitEndsAtTheTimeoutWithTheSameNext) {
  EventHub hub;
  hub.push("a", "1");
  auto start = std::chrono::steady_clock::now();
  EventBatch batch = hub.wait_after(1, 150ms);
  // The bound sits 10 ms under the requested 150 ms, leaving room for small timing differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms);
  EXPECT_TRUE(batch.events.empty());
  EXPECT_EQ(batch.next, 1u);
}

TEST(EventHub, AWaiterWakesWhenAnEventArrives) {
  EventHub hub;
  // std::launch::async forces a thread at once; a deferred call would not start until get(), and
  // wait_for would never report ready.
  auto waiter = std::async(std::launch::async, [&] { return hub.wait_after(0, 10s); });
  std::this_thread::sleep_for(50ms);
  hub.push("late", R"("x")");
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EventBatch batch = waiter.get();
  EXPECT_EQ(names(batch), (std::vector<std::string>{"late"}));
  EXPECT_EQ(batch.next, 1u);
}

TEST(EventHub, ANumberFromAnEarlierRunAnswersAtOnceWithTheCurrentNext) {
  EventHub hub;
  hub.push("a", "1");
  auto start = std::chrono::steady_clock::now();
  // Only number 1 exists, so 500 lies ahead of the hub. The reply resets the reader to 1, from
  // where it picks up "b" as number 2.
  EventBatch batch = hub.wait_after(500, 10s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(batch.events.empty());
  EXPECT_EQ(batch.next, 1u);
  hub.push("b", "2");
  EXPECT_EQ(names(hub.wait_after(batch.next, 0ms)), (std::vector<std::string>{"b"}));
}

TEST(EventHub, KeepsOnlyTheNewestEvents) {
  EventHub hub(2);
  // With room for two, the third push drops "a". Numbers are not reused, so `next` is 3 although
  // two events are left.
  for (const char* name : {"a", "b", "c"}) hub.push(name, "0");
  EventBatch batch = hub.wait_after(0, 0ms);
  EXPECT_EQ(names(batch), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(batch.next, 3u);
}

TEST(EventHub, RefusesAPayloadThatIsNotJson) {
  EventHub hub;
  EXPECT_FALSE(hub.push("bad", "{oops"));
  EXPECT_TRUE(hub.wait_after(0, 0ms).events.empty());
}

TEST(EventHub, CloseReleasesWaitersAtOnce) {
  EventHub hub;
  auto waiter = std::async(std::launch::async, [&] { return hub.wait_after(0, 30s); });
  std::this_thread::sleep_for(50ms);
  hub.close();
  ASSERT_EQ(waiter.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiter.get().events.empty());
}

}  // namespace
}  // namespace vk
