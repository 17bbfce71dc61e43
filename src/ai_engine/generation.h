// What every caller of the AI hands in with a finished prompt, and what one
// generation gives back, whichever engine answered.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vk {

// What the generation entry answers, asking no one, while a cloud provider
// is configured on a device whose user has not accepted that prompts leave
// it (`cloud_privacy_acknowledged`), whatever wrote that configuration.
inline constexpr std::string_view kCloudPrivacyAckRequired = "AI_CLOUD_PRIVACY_ACK_REQUIRED";

struct GenerationParams {
  std::uint32_t max_tokens = 512;
  float temperature = 0.7f;
  float top_p = 0.9f;
};

struct GenerationOutput {
  std::string text;
  std::uint32_t tokens = 0;
  std::uint64_t duration_ms = 0;
};

}  // namespace vk
