// UTF-8 checks for text that comes from outside: decrypted bytes and the
// machine facts (paths and names are bytes on Linux).
#include <cstdint>

#include "crypto/crypto.h"

namespace vk {
namespace {

// Length of the valid UTF-8 sequence at `pos`, or 0 with `bad` set to the
// number of bytes that form the invalid prefix (at least 1).
std::size_t sequence_at(std::string_view s, std::size_t pos, std::size_t& bad) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
  std::uint8_t b0 = byte(pos);
  bad = 1;
  if (b0 < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;  // overlong
    if (b0 == 0xED) hi = 0x9F;  // surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;  // overlong
    if (b0 == 0xF4) hi = 0x8F;  // beyond U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (pos + k >= s.size()) return 0;
    std::uint8_t b = byte(pos + k);
    std::uint8_t min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
    if (b < min || b > max) return 0;
    bad = k + 1;
  }
  return len;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  std::size_t bad = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t len = sequence_at(bytes, pos, bad);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t bad = 0;
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t len = sequence_at(bytes, pos, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      pos += bad;
    } else {
      out.append(bytes.substr(pos, len));
      pos += len;
    }
  }
  return out;
}

}  // namespace vk
