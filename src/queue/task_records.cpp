// Task ids and creation times.
#include <time.h>

#include <array>
#include <random>

#include <fmt/format.h>

#include "crypto/crypto.h"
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
  using namespace std::chrono;
  const auto nanos_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  std::int64_t seconds = nanos_total / 1'000'000'000;
  std::int64_t nanos = nanos_total % 1'000'000'000;
  if (nanos < 0) {
    nanos += 1'000'000'000;
    seconds -= 1;
  }
  const time_t whole = static_cast<time_t>(seconds);
  struct tm utc {};
  gmtime_r(&whole, &utc);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", utc.tm_year + 1900,
                                 utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0)
      text += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0)
      text += fmt::format(".{:06}", nanos / 1'000);
    else
      text += fmt::format(".{:09}", nanos);
  }
  return text + "+00:00";
}

std::string task_timestamp_now() { return task_timestamp(std::chrono::system_clock::now()); }

}  // namespace vk
