#include <gtest/gtest.h>

#include "queue/queue.h"

namespace vk {
namespace {

TEST(RetryPolicy, TransientMarkersInAnyCase) {
  struct Case {
    const char* text;
    bool transient;
  };
  const Case cases[] = {
      {"Failed to copy: CONNECTION RESET by peer", true},
      {"googleapi: Error 429: quota", true},
      {"HTTP 503 Service Unavailable", true},
      {"dial tcp: i/o timeout", true},
      {"operation Timed Out", true},
      {"couldn't connect to server", true},
      {"write: broken pipe", true},
      {"please Try Again later", true},
      {"Rate Limit exceeded", true},
      {"BRO\xE2\x84\xAA" "EN PIPE", true},  // Kelvin sign lower-cases to 'k'
      {"permission denied", false},
      {"directory not found", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient_error(c.text), c.transient) << c.text;
}

TEST(RetryPolicy, DelayGrowsCapsAndSpreads) {
  struct Case {
    std::uint32_t attempt;
    long low, high;
  };
  const Case cases[] = {{0, 4, 5},     {1, 8, 11},     {2, 16, 23},    {3, 32, 47},
                        {4, 64, 95},   {5, 128, 191},  {6, 240, 359},  {40, 240, 359},
                        {64, 240, 359}, {4000000000u, 240, 359}};
  for (const auto& c : cases) {
    // The spread comes from the clock: sample it a few times.
    for (int i = 0; i < 20; ++i) {
      const long delay = retry_delay_secs(c.attempt).count();
      EXPECT_GE(delay, c.low) << "n=" << c.attempt;
      EXPECT_LE(delay, c.high) << "n=" << c.attempt;
    }
  }
}

}  // namespace
}  // namespace vk
