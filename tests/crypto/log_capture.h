// Collects what the logging pipeline prints while a scope is alive. Before
// install_logging runs, every event goes synchronously to standard output.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace vk::test {

class LogCapture {
 public:
  LogCapture() { testing::internal::CaptureStdout(); }
  ~LogCapture() {
    if (!done_) testing::internal::GetCapturedStdout();
  }
  std::string text() {
    done_ = true;
    return testing::internal::GetCapturedStdout();
  }

 private:
  bool done_ = false;
};

}  // namespace vk::test
