/*
 * Fills 16 bytes from the kernel's random source and writes them as a version-4 UUID.
 */
#include "lib/uuid.h"

#include <sys/random.h>

#include <cerrno>

#include "lib/files.h"

namespace vk {

std::string uuid_v4_from(std::array<std::uint8_t, 16> bytes) {
  // Only the high bits are replaced: 0xAB becomes 0x4B here, and 0xFF becomes 0xBF in byte 8.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

Result<std::string> new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
  // continues from `got` until the array is full.
  for (std::size_t got = 0; got < bytes.size();) {
    const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("getrandom: " + os_error(errno));
    got += static_cast<std::size_t>(n);
  }
  return uuid_v4_from(bytes);
}

}  // namespace vk
