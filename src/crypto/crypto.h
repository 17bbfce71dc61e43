// Local encryption of secret settings: the device identifier, the key derived
// from it, the "ENC:" text form (AES-256-GCM), SHA-256 helpers and a strict
// Base64 codec.
//
// The key is process-wide and set once by `init_crypto` at start-up. Every
// function here is safe to call from any thread at the same time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"

namespace vk {

using CryptoKey = std::array<std::uint8_t, 32>;

// 64 lower-case hex digits identifying this installation, user and host.
std::string compute_device_id();
// Sets the process-wide key once; later calls keep the first key.
void init_crypto(std::string_view device_id);

// "ENC:" + Base64(nonce | ciphertext | tag); text already in that form is
// returned unchanged. Fails (and logs the ERROR itself, so callers need not)
// when `init_crypto` has not run yet or the cipher refuses the text; nothing
// must be stored then.
Result<std::string> try_encrypt_value(std::string_view plain);
// `try_encrypt_value` for callers that cannot handle a failure: on failure
// the result is the empty text, never the plain text, so a secret is not
// stored in the clear by mistake.
std::string encrypt_value(std::string_view plain);
// The plain text, or the stored text unchanged when it is not a valid
// encrypted value (a WARN says why; invalid UTF-8 after decryption is silent).
// Before `init_crypto` an encrypted value also comes back unchanged, with an
// ERROR.
std::string decrypt_value(std::string_view stored);
// True for the setting keys whose values are stored encrypted.
bool is_sensitive_key(std::string_view key);

// The same text forms under an explicit key (tools and tests).
Result<std::string> encrypt_with_key(const CryptoKey& key, std::string_view plain);
std::string decrypt_with_key(const CryptoKey& key, std::string_view stored);

// The pure halves of the key derivation. Missing machine facts are passed as
// empty texts: the device id is SHA-256 over the four pieces and the label.
std::string device_id_from_parts(std::string_view program, std::string_view config_dir,
                                 std::string_view user, std::string_view host);
CryptoKey derive_key(std::string_view device_id);

// The first 8 bytes of SHA-256 as 16 lower-case hex digits.
std::string sha256_hex(std::string_view bytes);
// The full SHA-256 digest as 64 lower-case hex digits.
std::string sha256_full_hex(std::string_view bytes);
// The full SHA-256 digest as its 32 raw bytes.
std::string sha256_raw(std::string_view bytes);
// Cryptographically random bytes; empty (with an ERROR) in the unlikely case
// that the system's random source fails.
std::vector<std::uint8_t> random_bytes(std::size_t count);

std::string base64_encode(std::string_view bytes);
// The URL-safe alphabet ('-' and '_') without "=" padding.
std::string base64url_unpadded(std::string_view bytes);
// Standard alphabet, canonical "=" padding, nothing else accepted.
Result<std::string> base64_decode_strict(std::string_view text);

}  // namespace vk
