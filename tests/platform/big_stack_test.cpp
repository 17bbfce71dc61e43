/*
 * Runs work through run_with_stack and checks the stack it gets, the thread it runs on and how
 * failures come back as error text.
 */
#include "platform/big_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <limits>
#include <stdexcept>
#include <thread>

namespace vk {
namespace {

std::size_t own_stack_size() {
  pthread_attr_t attr;
  std::size_t size = 0;
  // If the attributes cannot be read, the size stays 0 and the caller's comparison fails.
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
  }
  return size;
}

TEST(RunWithStack, RunsTheWorkOnAnotherThreadWithTheStackAskedFor) {
  std::size_t size = 0;
  std::thread::id ran_on;
  // The locals are captured by reference and read right afterwards, so the call must not return
  // before the work ends.
  ASSERT_TRUE(run_with_stack(kBigStackBytes, [&] {
    size = own_stack_size();
    ran_on = std::this_thread::get_id();
  }));
  EXPECT_GE(size, kBigStackBytes);
  EXPECT_NE(ran_on, std::this_thread::get_id());
}

TEST(RunWithStack, AThreadThatCannotBeMadeIsAnErrorAndTheWorkDoesNotRun) {
  bool ran = false;
  // Half the range of size_t is far more than any address space can supply.
  auto result = run_with_stack(std::numeric_limits<std::size_t>::max() / 2, [&] { ran = true; });
  ASSERT_FALSE(result);
  EXPECT_FALSE(result.error().empty());
  EXPECT_FALSE(ran);
}

TEST(RunWithStack, AnExceptionInTheWorkBecomesTheError) {
  auto result = run_with_stack(kBigStackBytes, [] { throw std::runtime_error("tabla rota"); });
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().find("tabla rota"), std::string::npos);
}

}  // namespace
}  // namespace vk
