// Task ids and creation times.
#include <array>
#include <random>

#include "lib/time.h"
#include "lib/uuid.h"
#include "queue/queue.h"

namespace vk {

std::string new_task_id() {
  if (auto id = new_uuid_v4()) return std::move(*id);
  // The system source failed; ids must still differ.
  std::random_device device;
  std::array<std::uint8_t, 16> bytes{};
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(device());
  return uuid_v4_from(bytes);
}

std::string task_timestamp(std::chrono::system_clock::time_point when) {
  return rfc3339_utc_offset(when);
}

std::string task_timestamp_now() { return task_timestamp(std::chrono::system_clock::now()); }

}  // namespace vk
