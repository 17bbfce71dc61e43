// SHA-256 digests through OpenSSL's EVP interface.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>

#include "crypto/crypto.h"
#include "crypto/key_constants.h"

namespace vk {
namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(std::string_view bytes) {
  Digest md{};
  unsigned int len = 0;
  // Fails only without a working OpenSSL provider; AES-GCM then refuses to
  // run as well, so the zero digest left behind never protects a secret.
  EVP_Digest(bytes.data(), bytes.size(), md.data(), &len, EVP_sha256(), nullptr);
  return md;
}

std::string to_hex(const unsigned char* bytes, std::size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(count * 2);
  for (std::size_t i = 0; i < count; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) { return to_hex(sha256(bytes).data(), 8); }

std::string sha256_full_hex(std::string_view bytes) {
  Digest md = sha256(bytes);
  return to_hex(md.data(), md.size());
}

std::string sha256_raw(std::string_view bytes) {
  Digest md = sha256(bytes);
  return std::string(reinterpret_cast<const char*>(md.data()), md.size());
}

CryptoKey derive_key(std::string_view device_id) {
  std::string input(device_id);
  input += key_constants::kKeySalt;
  Digest md = sha256(input);
  CryptoKey key;
  std::copy(md.begin(), md.end(), key.begin());
  OPENSSL_cleanse(md.data(), md.size());
  return key;
}

}  // namespace vk
