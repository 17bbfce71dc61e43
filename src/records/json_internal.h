// Pieces shared by the readers and writers of json_conventions.h; not for
// use outside this folder.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace vk::json_detail {

// Objects and arrays nest at most this deep in anything read: deeper input
// would take the readers (and a copy of the value) down the stack.
inline constexpr std::size_t kMaxDepth = 128;

// Thrown by a source to end a reading; caught by read_text / read_value only.
struct ReadFailure {
  std::string message;
};

// Runs one reading; the only place where a failure turns into an error text.
template <class F>
Result<void> guarded(F&& reading) {
  try {
    reading();
    return {};
  } catch (ReadFailure& e) {
    return vk::fail(std::move(e.message));
  } catch (const std::exception& e) {
    return vk::fail(e.what());
  }
}

// Length of the valid UTF-8 sequence starting at text[i] (a byte >= 0x80),
// or 0 when it is not valid (overlong, surrogate, beyond U+10FFFF, cut off).
std::size_t utf8_sequence_length(std::string_view text, std::size_t i);
// Copies the sequence at text[i] (a byte >= 0x80), or U+FFFD for an invalid
// byte; returns the index after what it took.
std::size_t copy_utf8(std::string& out, std::string_view text, std::size_t i);
void append_code_point(std::string& out, unsigned code_point);  // as UTF-8

// The shortest decimal digits that read back to the value: value =
// digits × 10^exponent, digits without leading or trailing zeros ("0" for 0).
struct Decimal {
  bool negative = false;
  std::string digits;
  int exponent = 0;
};
Decimal shortest_decimal(double value);
Decimal shortest_decimal(float value);

// The value in plain positional notation with at least one fraction digit,
// as reading errors word a floating point number ("7.0", "0.0000001").
std::string plain_decimal(double value);

// "string \"x\"" with quotes, backslashes and control characters escaped.
std::string describe_string(std::string_view text);

}  // namespace vk::json_detail
