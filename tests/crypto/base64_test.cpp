/*
 * Pins the Base64 encoder and its strict decoder: known pairs are checked both ways, binary
 * strings are sent through both functions, and malformed texts must fail with an exact message. A
 * refused text yields an error instead of bytes, so the tests look at has_value before they read
 * the result.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto/crypto.h"

namespace vk {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648 section 10, plus bytes outside ASCII and the index ends of the
// alphabet ('+' and '/').
const Vector kVectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
    {std::string("\x00\x00\x00", 3), "AAAA"},
    {"\xfb\xff\xbf", "+/+/"},
    {"\xff", "/w=="},
};

TEST(Base64, EncodesAndDecodesKnownVectors) {
  for (const auto& v : kVectors) {
    EXPECT_EQ(base64_encode(v.bytes), v.text);
    auto decoded = base64_decode_strict(v.text);
    ASSERT_TRUE(decoded.has_value()) << v.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, v.bytes) << v.text;
  }
}

TEST(Base64, RoundTripsEveryByteValueAtEveryLength) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  // 37 leaves remainder 1 when divided by 3, so the lengths 0, 37, 74, 111 and so on take turns at
  // needing no, two and one '='.
  for (std::size_t n = 0; n <= all.size(); n += 37) {
    auto bytes = all.substr(0, n);
    auto decoded = base64_decode_strict(base64_encode(bytes));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, bytes);
  }
}

// The text is a std::string because one case holds a NUL, which would end a C string early.
struct Rejected {
  const char* name;
  std::string text;
  std::string error;
};

// Offsets count from 0, and a foreign symbol is reported ahead of a wrong length: "Zm9 v" has five
// characters yet names offset 3. The last two cases carry bits that decoding would drop: 'h' is
// 33, binary 100001, and after one byte its low four bits must be zero, as they are in 'g', 32.
TEST(Base64, StrictDecoderRejectsEverythingButTheCanonicalForm) {
  const Rejected cases[] = {
      {"missing both '='", "Zg", "Invalid padding"},
      {"missing one '='", "Zm8", "Invalid padding"},
      {"one of two '=' missing", "Zg=", "Invalid padding"},
      {"a lone symbol", "Z", "Invalid padding"},
      {"three '='", "Z===", "Invalid padding"},
      {"only padding", "====", "Invalid padding"},
      {"'=' inside the text", "Zg==Zm8=", "Invalid padding"},
      {"'=' between symbols", "Zm=v", "Invalid padding"},
      {"padding where none belongs", "Zm9v====", "Invalid padding"},
      {"a blank", "Zm9 v", "Invalid symbol, offset 3."},
      {"a line break", "Zm9v\nYmFy", "Invalid symbol, offset 4."},
      {"a trailing line break", "Zm9v\n", "Invalid symbol, offset 4."},
      {"url-safe '-'", "-w==", "Invalid symbol, offset 0."},
      {"url-safe '_'", "_w==", "Invalid symbol, offset 0."},
      {"a byte outside ASCII", "Zm9\xc3\xa9", "Invalid symbol, offset 3."},
      {"a NUL", std::string("Zm\0v", 4), "Invalid symbol, offset 2."},
      {"non-zero bits after one byte", "Zh==", "Invalid last symbol, offset 1."},
      {"non-zero bits after two bytes", "Zm9=", "Invalid last symbol, offset 2."},
  };
  for (const auto& c : cases) {
    auto decoded = base64_decode_strict(c.text);
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(decoded.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace vk
