// The process-wide key and the "ENC:" text form: AES-256-GCM with a fresh
// 12-byte nonce per value, no associated data. A cipher context is made per
// call, so any number of threads may encrypt and decrypt at once.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <mutex>

#include "crypto/crypto.h"
#include "lib/logging.h"
#include "lib/text.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::crypto";
constexpr std::string_view kNotInitialised =
    "Crypto no inicializado. Llama a init_crypto() en startup.";
constexpr std::string_view kPrefix = "ENC:";
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
// OpenSSL takes int lengths; larger texts go through in pieces.
constexpr std::size_t kChunk = std::size_t{1} << 30;

// `once` lets a single caller write `key`, and `ready` is raised after that write. Nothing changes
// `key` later, so threads that have seen `ready` read it without a lock.
struct KeyState {
  std::once_flag once;
  CryptoKey key{};
  std::atomic<bool> ready{false};
};

KeyState& key_state() {
  static KeyState state;
  return state;
}

// Null until a key has been set. The acquire load pairs with the release store in `init_crypto`: a
// thread that sees true also sees all 32 key bytes.
const CryptoKey* current_key() {
  KeyState& state = key_state();
  return state.ready.load(std::memory_order_acquire) ? &state.key : nullptr;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx new_ctx() { return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// OpenSSL's reason for the last failure on this thread, or the generic text.
std::string cipher_error() {
  // Takes the oldest queued code and drops the rest, or leftovers would be reported as the reason
  // for a later failure on this thread.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "Error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

using UpdateFn = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// GCM is a stream mode: every input byte yields exactly one output byte.
bool update_all(EVP_CIPHER_CTX* ctx, UpdateFn update, unsigned char* out, std::string_view in) {
  // A text of 2.5 GiB goes through as pieces of 1, 1 and 0.5 GiB, each within an int. Empty input
  // makes no call and succeeds.
  for (std::size_t done = 0; done < in.size();) {
    int len = static_cast<int>(std::min(kChunk, in.size() - done));
    int written = 0;
    if (update(ctx, out + done, &written, bytes_of(in) + done, len) != 1 || written != len) {
      return false;
    }
    done += static_cast<std::size_t>(len);
  }
  return true;
}

// nonce | ciphertext | tag
Result<std::string> seal(const CryptoKey& key, std::string_view plain) {
  // One buffer holds all three parts: 5 plain bytes give 12 + 5 + 16 = 33, with the ciphertext at
  // offset 12 and the tag at 17.
  std::string out(kNonceSize + plain.size() + kTagSize, '\0');
  unsigned char* nonce = bytes_of(out);
  unsigned char* body = nonce + kNonceSize;
  unsigned char* tag = body + plain.size();
  // A nonce used twice under one key breaks GCM's secrecy and its tamper check, so a failed draw
  // ends the call instead of going on with the zeros.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) return fail(cipher_error());
  CipherCtx ctx = new_ctx();
  int final_len = 0;
  // The order matters: the tag exists once the final step has run. That step writes no bytes in
  // GCM, so it can be given the tag's place as its output.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      !update_all(ctx.get(), EVP_EncryptUpdate, body, plain) ||
      EVP_EncryptFinal_ex(ctx.get(), tag, &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) != 1) {
    return fail(cipher_error());
  }
  return out;
}

// The plain bytes, or "Error" for a wrong key, altered bytes or a missing tag.
Result<std::string> open_sealed(const CryptoKey& key, std::string_view sealed) {
  // 28 bytes is the sealed form of an empty text; with fewer, the subtraction for the body's
  // length below would wrap around.
  if (sealed.size() < kNonceSize + kTagSize) return fail("Error");
  std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize, sealed.size() - kNonceSize - kTagSize);
  std::string tag(sealed.substr(sealed.size() - kTagSize));
  std::string plain(body.size(), '\0');
  CipherCtx ctx = new_ctx();
  int final_len = 0;
  // The tag has to be set before the final step, which compares it. Until that step succeeds,
  // `plain` holds bytes that nothing has vouched for.
  bool ok =
      ctx &&
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytes_of(nonce)) == 1 &&
      update_all(ctx.get(), EVP_DecryptUpdate, bytes_of(plain), body) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), bytes_of(plain) + plain.size(), &final_len) == 1;
  // A failed open leaves entries in this thread's error queue; uncleared, they would surface in
  // the next `cipher_error`.
  ERR_clear_error();
  if (!ok) {
    // Unauthenticated plaintext must not linger in freed memory.
    OPENSSL_cleanse(plain.data(), plain.size());
    return fail("Error");
  }
  return plain;
}

Result<std::string> encrypt_under(const CryptoKey* key, std::string_view plain) {
  // Tested before the key, so text with the prefix passes through even when no key is set, and a
  // value is not encrypted twice.
  if (plain.starts_with(kPrefix)) return std::string(plain);
  if (key == nullptr) {
    log_error(kTarget, "{}", kNotInitialised);
    return fail(std::string(kNotInitialised));
  }
  Result<std::string> sealed = seal(*key, plain);
  if (!sealed) {
    log_error(kTarget, "Error cifrando: {}", sealed.error());
    return fail("Error cifrando: " + sealed.error());
  }
  std::string out(kPrefix);
  out += base64_encode(*sealed);
  return out;
}

// Steps that need no key run first, so malformed values are reported the
// same way whether or not the key is set.
std::string decrypt_under(const CryptoKey* key, std::string_view stored) {
  if (!stored.starts_with(kPrefix)) return std::string(stored);
  Result<std::string> sealed = base64_decode_strict(stored.substr(kPrefix.size()));
  if (!sealed) {
    log_warn(kTarget, "Error decodificando base64: {}", sealed.error());
    return std::string(stored);
  }
  // Lengths from 12 to 27 get past this test and are turned down by `open_sealed`, with the other
  // warning.
  if (sealed->size() < kNonceSize) {
    log_warn(kTarget, "Datos cifrados demasiado cortos");
    return std::string(stored);
  }
  if (key == nullptr) {
    log_error(kTarget, "{}", kNotInitialised);
    return std::string(stored);
  }
  Result<std::string> plain = open_sealed(*key, *sealed);
  if (!plain) {
    log_warn(kTarget, "Error descifrando (posible manipulación): {}", plain.error());
    return std::string(stored);
  }
  if (!is_valid_utf8(*plain)) return std::string(stored);
  return std::move(*plain);
}

}  // namespace

void init_crypto(std::string_view device_id) {
  CryptoKey key = derive_key(device_id);
  KeyState& state = key_state();
  // Concurrent callers wait here until the first has finished, so the key is ready whenever this
  // returns. Later callers' keys are dropped, and their local copy is wiped below like the first
  // one's.
  std::call_once(state.once, [&] {
    state.key = key;
    state.ready.store(true, std::memory_order_release);
  });
  OPENSSL_cleanse(key.data(), key.size());
  log_info(kTarget, "Crypto inicializado con device_id hash");
}

Result<std::string> try_encrypt_value(std::string_view plain) {
  return encrypt_under(current_key(), plain);
}

std::string encrypt_value(std::string_view plain) {
  return try_encrypt_value(plain).value_or(std::string());
}

std::string decrypt_value(std::string_view stored) { return decrypt_under(current_key(), stored); }

Result<std::string> encrypt_with_key(const CryptoKey& key, std::string_view plain) {
  return encrypt_under(&key, plain);
}

std::string decrypt_with_key(const CryptoKey& key, std::string_view stored) {
  return decrypt_under(&key, stored);
}

bool is_sensitive_key(std::string_view key) {
  // The provider API keys, the account-link tokens and the bot token.
  static constexpr std::string_view kKeys[] = {
      "ai_openai_api_key",   "ai_deepseek_api_key", "ai_google_api_key",  "quilm_access_token",
      "quilm_refresh_token", "quilm_tokens",        "telegram_bot_token",
  };
  return std::find(std::begin(kKeys), std::end(kKeys), key) != std::end(kKeys);
}

std::vector<std::uint8_t> random_bytes(std::size_t count) {
  std::vector<std::uint8_t> out(count);
  // A count of 0 skips the loop and returns empty without an error, so an empty result means
  // failure only when bytes were asked for.
  for (std::size_t done = 0; done < count;) {
    int len = static_cast<int>(std::min(kChunk, count - done));
    if (RAND_bytes(out.data() + done, len) != 1) {
      log_error(kTarget, "Fuente aleatoria del sistema no disponible: {}", cipher_error());
      return {};
    }
    done += static_cast<std::size_t>(len);
  }
  return out;
}

}  // namespace vk
