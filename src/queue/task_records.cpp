// Task ids and creation times.
#include <array>
#include <random>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "lib/time_util.h"
#include "queue/queue.h"

namespace vk {

std::string new_task_id() {
  std::array<std::uint8_t, 16> bytes{};
  auto random = random_bytes(bytes.size());
  if (random.size() == bytes.size()) {
    std::copy(random.begin(), random.end(), bytes.begin());
  } else {
    // The system source failed (it logged why); ids must still differ.
    std::random_device device;
    for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
  }
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) id.push_back('-');
    id += fmt::format("{:02x}", bytes[i]);
  }
  return id;
}

std::string task_timestamp(std::chrono::system_clock::time_point when) {
  return rfc3339_utc_offset(when);
}

std::string task_timestamp_now() { return task_timestamp(std::chrono::system_clock::now()); }

}  // namespace vk
