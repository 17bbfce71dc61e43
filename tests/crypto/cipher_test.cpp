/*
 * Checks how secrets are sealed into "ENC:" texts and read back. The first tests pass a key
 * explicitly, so they need no initialisation; they cover length, nonce, tampering and the rule
 * that unreadable text is returned as it was stored. The later ones go through the process-wide
 * key, which init_crypto sets once, and run in child processes that report by exit status.
 * LogCapture is used where the log line is part of the expected behaviour.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "crypto/crypto.h"
#include "crypto/log_capture.h"

namespace vk {
namespace {

// kKey seals and opens the values in these tests; kOtherKey exists to produce a well-formed value
// that kKey cannot open.
const CryptoKey kKey = derive_key(std::string(64, 'a'));
const CryptoKey kOtherKey = derive_key(std::string(64, 'b'));

// Seals under kKey. A failure is recorded against the running test, but an empty string is still
// returned, so the caller carries on.
std::string seal(std::string_view plain) {
  auto stored = encrypt_with_key(kKey, plain);
  EXPECT_TRUE(stored.has_value());
  return stored.value_or("");
}

// Decodes a stored value, lets `edit` change the bytes, encodes it again.
std::string reencoded(std::string_view stored, const std::function<void(std::string&)>& edit) {
  // substr(4) drops "ENC:". value() throws if the rest is not strict Base64, so this takes sealed
  // values only.
  std::string bytes = base64_decode_strict(stored.substr(4)).value();
  edit(bytes);
  return "ENC:" + base64_encode(bytes);
}

// The sealed bytes are a 12-byte nonce, the text and a 16-byte tag, 28 more than the text. Adding
// 2 before dividing by 3 rounds up to whole Base64 groups: 7 bytes give 37 / 3 = 12 groups, 48
// characters, and 52 with the prefix.
std::size_t expected_length(std::size_t n) { return 4 + 4 * ((n + 28 + 2) / 3); }

// None of these texts may start with exactly "ENC:", because such a text is passed through instead
// of being sealed.
TEST(EncryptedValue, RoundTripsWithTheDocumentedLength) {
  const std::string plains[] = {
      "",        "sk-proj-abc123", "contraseña ünïcödé ✓ 🔑", std::string(10000, 'x'),
      "ENC",      // three bytes: not the prefix
      "enc:abc",  // lower case: not the prefix
  };
  for (const auto& plain : plains) {
    std::string stored = seal(plain);
    EXPECT_TRUE(stored.starts_with("ENC:")) << plain.size();
    EXPECT_EQ(stored.size(), expected_length(plain.size())) << plain.size();
    EXPECT_EQ(decrypt_with_key(kKey, stored), plain);
  }
  EXPECT_EQ(seal("").size(), 44u);  // "ENC:" and 40 Base64 characters
}

TEST(EncryptedValue, SameTextEncryptsDifferentlyEachTime) {
  std::string a = seal("secreto");
  std::string b = seal("secreto");
  EXPECT_NE(a, b);
  // After the prefix, 16 Base64 characters hold exactly the 12 nonce bytes, so no ciphertext is
  // mixed into this comparison.
  EXPECT_NE(a.substr(4, 16), b.substr(4, 16));  // the nonce itself differs
}

TEST(EncryptedValue, AlreadyEncryptedTextIsNotEncryptedAgain) {
  std::string stored = seal("secreto");
  EXPECT_EQ(seal(stored), stored);
  // The prefix alone decides: what follows it here is not even Base64, and the text is still left
  // as it is.
  EXPECT_EQ(seal("ENC:cualquier cosa"), "ENC:cualquier cosa");
}

// Made independently with Python's `cryptography` AESGCM under this key and
// the nonce 00 01 … 0b: pins the byte order nonce | ciphertext | tag.
TEST(EncryptedValue, DecryptsAValueMadeByAnotherImplementation) {
  CryptoKey key = derive_key("a175ce1378c79de4992489898ba584ffa89be3da39feb324caa99c2ab92df17a");
  EXPECT_EQ(decrypt_with_key(key, "ENC:AAECAwQFBgcICQoLxkg57D9YLFWJYcaFZ5ZBOKZH3wA="), "hola");
  EXPECT_EQ(decrypt_with_key(key, "ENC:AAECAwQFBgcICQoLzUg7+c5kNzPS/+1d/iK3uYAQJIHEcgEY9G+U"),
            "contraseña");
}

// `stored` is a function so that each value is built only when its case runs.
struct StoredCase {
  const char* name;
  std::function<std::string()> stored;
  std::string warning;  // empty: no log line at all
};

TEST(EncryptedValue, UnreadableStoredTextComesBackUnchanged) {
  const std::string tamper = "Error descifrando (posible manipulación): Error";
  // Flips one bit, which is sure to change the byte. An index past the end means the last byte, so
  // SIZE_MAX lands in the tag, while 0 hits the nonce and 12 the first ciphertext byte.
  auto flip = [](std::size_t index) {
    return [index](std::string& b) { b[index < b.size() ? index : b.size() - 1] ^= 0x01; };
  };
  // The cases follow the order of the checks: prefix, Base64, at least 12 bytes for the nonce,
  // then the cipher. Eleven bytes are called too short; 12 or 27 reach the cipher and fail there
  // like an altered value. Base64 offsets count from after the prefix.
  const StoredCase cases[] = {
      {"plain text", [] { return std::string("sk-plain"); }, ""},
      {"three bytes", [] { return std::string("ENC"); }, ""},
      {"lower-case prefix", [] { return "enc:" + seal("x").substr(4); }, ""},
      {"prefix alone", [] { return std::string("ENC:"); }, "Datos cifrados demasiado cortos"},
      {"eleven bytes", [] { return "ENC:" + base64_encode(std::string(11, 'n')); },
       "Datos cifrados demasiado cortos"},
      {"missing padding",
       [] {
         std::string s = seal("abcd");  // 32 bytes: ends in "="
         return s.substr(0, s.size() - 1);
       },
       "Error decodificando base64: Invalid padding"},
      {"a blank", [] { return "ENC: " + seal("x").substr(4); },
       "Error decodificando base64: Invalid symbol, offset 0."},
      {"a bad character", [] { return "ENC:*" + seal("x").substr(5); },
       "Error decodificando base64: Invalid symbol, offset 0."},
      {"nonce only, no tag", [] { return "ENC:" + base64_encode(std::string(12, 'n')); }, tamper},
      {"rest shorter than a tag", [] { return "ENC:" + base64_encode(std::string(27, 'n')); },
       tamper},
      {"last byte cut off",
       [] { return reencoded(seal("x"), [](std::string& b) { b.pop_back(); }); }, tamper},
      {"altered nonce", [&] { return reencoded(seal("secreto"), flip(0)); }, tamper},
      {"altered ciphertext", [&] { return reencoded(seal("secreto"), flip(12)); }, tamper},
      {"altered tag", [&] { return reencoded(seal("secreto"), flip(SIZE_MAX)); }, tamper},
      {"another key", [] { return encrypt_with_key(kOtherKey, "secreto").value(); }, tamper},
  };
  for (const auto& c : cases) {
    // Built before the capture starts, so anything logged while sealing stays out of the text
    // checked below.
    std::string stored = c.stored();
    test::LogCapture log;
    EXPECT_EQ(decrypt_with_key(kKey, stored), stored) << c.name;
    // text() ends the capture, so it is called once and the result kept.
    std::string text = log.text();
    if (c.warning.empty()) {
      EXPECT_EQ(text, "") << c.name;
    } else {
      EXPECT_NE(text.find("WARN"), std::string::npos) << c.name << ": " << text;
      EXPECT_NE(text.find(c.warning), std::string::npos) << c.name << ": " << text;
      // A warning must not give away the secret it concerns.
      EXPECT_EQ(text.find("secreto"), std::string::npos) << c.name;
    }
  }
}

// Here the tag is right and only the content is unusable as text, so the value is handed back
// silently, unlike the tampering cases, which log a warning.
TEST(EncryptedValue, DecryptedBytesThatAreNotUtf8ComeBackAsStoredWithoutALogLine) {
  CryptoKey key = derive_key("a175ce1378c79de4992489898ba584ffa89be3da39feb324caa99c2ab92df17a");
  // "\xff\xfe" sealed by Python's AESGCM under this key.
  const std::string stored = "ENC:AAECAwQFBgcICQoLUdmSwCmQqziSBmBogsLq/Bxq";
  test::LogCapture log;
  EXPECT_EQ(decrypt_with_key(key, stored), stored);
  EXPECT_EQ(log.text(), "");
}

TEST(SensitiveKeys, ExactlyTheCredentialKeys) {
  for (const char* key :
       {"ai_openai_api_key", "ai_deepseek_api_key", "ai_google_api_key", "quilm_access_token",
        "quilm_refresh_token", "quilm_tokens", "telegram_bot_token"}) {
    EXPECT_TRUE(is_sensitive_key(key)) << key;
  }
  // Near misses: the match is exact, so another case, a trailing blank or a shortened name does
  // not count.
  for (const char* key : {"AI_OPENAI_API_KEY", "ai_openai_api_key ", "ai_openai_api", "", "theme",
                          "ai_config", "telegram_chat_id"}) {
    EXPECT_FALSE(is_sensitive_key(key)) << key;
  }
}

// The process-wide key lives once per process, so these run in a fresh child
// process each (the "threadsafe" death-test style re-executes the program).
// The child's log lines are copied to its standard error, which is what
// EXPECT_EXIT matches.
class ProcessKey : public testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

[[noreturn]] void exit_with(bool ok, test::LogCapture& log) {
  std::fputs(log.text().c_str(), stderr);
  std::exit(ok ? 0 : 1);
}

// Without a key, try_encrypt_value returns the error and encrypt_value an empty string, so a
// secret is never handed back in plain form to be stored. Text that is already prefixed, or plain
// text being read, needs no key and passes through.
TEST_F(ProcessKey, UseBeforeInitialisationStoresNothingAndReadsNothing) {
  const std::string message = "Crypto no inicializado. Llama a init_crypto() en startup.";
  auto check = [&] {
    // seal works here because it uses kKey, not the process-wide key.
    const std::string stored = seal("secreto");
    bool ok = try_encrypt_value("secreto") == fail(message) && encrypt_value("secreto").empty() &&
              encrypt_value("ENC:x") == "ENC:x" && decrypt_value("plain") == "plain";
    // Reaching the cipher without a key is reported as such, not as tampering.
    test::LogCapture log;
    ok = ok && decrypt_value(stored) == stored;
    std::string text = log.text();
    ok = ok && text.find("ERROR") != std::string::npos && text.find(message) != std::string::npos &&
         text.find("manipulación") == std::string::npos;
    std::exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(check(), testing::ExitedWithCode(0), "");
}

TEST_F(ProcessKey, FirstInitialisationWinsEvenUnderARace) {
  auto check = [] {
    test::LogCapture log;
    std::vector<std::string> ids;
    for (int i = 0; i < 8; ++i) ids.push_back(std::string(64, static_cast<char>('0' + i)));
    {
      // The jthreads join when this block closes, so all eight calls have finished before the late
      // one below.
      std::vector<std::jthread> threads;
      for (const auto& id : ids) threads.emplace_back([&id] { init_crypto(id); });
    }
    init_crypto(std::string(64, 'f'));  // too late: the first key stays
    std::string stored = encrypt_value("secreto");
    int matches = 0;
    // Opening with a wrong key returns the stored text, which is not "secreto", so exactly one of
    // the eight ids may match: the one that won.
    for (const auto& id : ids) matches += decrypt_with_key(derive_key(id), stored) == "secreto";
    bool ok = matches == 1 && decrypt_value(stored) == "secreto" &&
              decrypt_with_key(derive_key(std::string(64, 'f')), stored) == stored;
    exit_with(ok, log);
  };
  EXPECT_EXIT(check(), testing::ExitedWithCode(0), "Crypto inicializado con device_id hash");
}

TEST_F(ProcessKey, ManyThreadsEncryptAndDecryptAtOnce) {
  auto check = [] {
    init_crypto(std::string(64, 'c'));
    std::atomic<int> failures{0};
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < 8; ++t) {
        threads.emplace_back([t, &failures] {
          for (int i = 0; i < 500; ++i) {
            // Thread and index make each of the 4000 texts unique, so a result mixed up between
            // threads shows as a mismatch.
            std::string plain = "valor-" + std::to_string(t) + "-" + std::to_string(i);
            if (decrypt_value(encrypt_value(plain)) != plain) ++failures;
          }
        });
      }
    }
    std::exit(failures == 0 ? 0 : 1);
  };
  EXPECT_EXIT(check(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vk
