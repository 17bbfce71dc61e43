// Process-wide set-up of the rclone driver's tests: a fixed encryption key
// (so stored passwords can be decrypted and checked), logging at DEBUG so
// the runner's progress lines can be seen, and the Google client and token
// renewal the program hands the driver.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "lib/logging.h"
#include "quilm/oauth.h"

namespace {

class RcloneTestEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    vk::init_crypto(std::string(64, '7'));
    vk::install_logging("debug", {});
    vk::set_drive_oauth(vk::google_drive_oauth());
  }
};

[[maybe_unused]] testing::Environment* const environment =
    testing::AddGlobalTestEnvironment(new RcloneTestEnvironment);

}  // namespace
