// Process-wide set-up of the engine tests: a fixed local key (the rclone
// password file is stored encrypted) and logging at DEBUG on standard output.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "lib/logging.h"

namespace {

class EngineTestEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    vk::init_crypto(std::string(64, '7'));
    vk::install_logging("debug", {});
  }
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new EngineTestEnvironment);

}  // namespace
