// Process-wide set-up of the rclone driver's tests: a fixed encryption key
// (so stored passwords can be decrypted and checked) and logging at DEBUG so
// the runner's progress lines can be seen.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "lib/logging.h"

namespace {

class RcloneTestEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    vk::init_crypto(std::string(64, '7'));
    vk::install_logging("debug", {});
  }
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new RcloneTestEnvironment);

}  // namespace
