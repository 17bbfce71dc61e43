// What every caller of the AI hands in with a finished prompt, and what one
// generation gives back, whichever engine answered.
#pragma once

#include <cstdint>
#include <string>

namespace vk {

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
