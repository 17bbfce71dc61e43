// Compact and pretty JSON text, the string escapes and the number forms that
// every writer of records and generic values shares.
#include <cmath>

#include <fmt/format.h>

#include "records/json_conventions.h"
#include "records/json_internal.h"

namespace vk {
namespace json_detail {

// Produces JSON text and the number and string forms used in it. JsonWriter appends to `out_`;
// values pass through before_value, which uses `empty_`, a stack with one flag per open container,
// to place commas and indentation. Inside an object, key must come before each value, and begin
// and end calls must pair up. Floats are split by shortest_decimal into digits and a power of ten,
// then laid out by format_decimal. Strings go through append_escaped, which relies on the UTF-8
// check here to replace malformed bytes.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  // Past the end this yields 0, which is no continuation byte, so a sequence cut short is rejected
  // without reading outside `s`.
  const auto byte = [&](std::size_t k) -> unsigned {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  const auto cont = [&](std::size_t k) { return (byte(k) & 0xC0u) == 0x80u; };
  const unsigned b0 = byte(0);
  // C0 and C1 could only start overlong forms. ASCII bytes also end at the final 0, so callers
  // handle them before asking.
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const unsigned b1 = byte(1);
    // After E0, a second byte below A0 would be overlong; after ED, one above 9F would encode a
    // surrogate.
    const bool ok1 = b0 == 0xE0 ? (b1 >= 0xA0 && b1 <= 0xBF)
                     : b0 == 0xED ? (b1 >= 0x80 && b1 <= 0x9F)
                                  : cont(1);
    return ok1 && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned b1 = byte(1);
    // After F0, a second byte below 90 would be overlong; after F4, one above 8F would pass
    // U+10FFFF.
    const bool ok1 = b0 == 0xF0 ? (b1 >= 0x90 && b1 <= 0xBF)
                     : b0 == 0xF4 ? (b1 >= 0x80 && b1 <= 0x8F)
                                  : cont(1);
    return ok1 && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

namespace {

// fmt's "{}" is the shortest round-trip form ("12.3", "1e+16", "5e-324");
// we only need its digits and exponent.
Decimal decompose(std::string_view s) {
  // The value is `digits` times ten to the `exponent`: "12.3" becomes "123" and -1.
  Decimal d;
  std::size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    d.negative = true;
    ++i;
  }
  int fraction_digits = 0;
  bool after_point = false;
  for (; i < s.size() && s[i] != 'e'; ++i) {
    if (s[i] == '.') {
      after_point = true;
      continue;
    }
    d.digits += s[i];
    if (after_point) ++fraction_digits;
  }
  if (i < s.size()) {  // 'e'
    ++i;
    bool neg = false;
    if (s[i] == '+' || s[i] == '-') neg = s[i++] == '-';
    int e = 0;
    for (; i < s.size(); ++i) e = e * 10 + (s[i] - '0');
    d.exponent = neg ? -e : e;
  }
  // Dropping the point scales the digits up, so the exponent makes up for it: "1.5e-7" gives "15"
  // and -7 - 1 = -8.
  d.exponent -= fraction_digits;
  const auto first = d.digits.find_first_not_of('0');
  // Zero keeps one digit and its sign, so -0.0 is later written as "-0.0".
  if (first == std::string::npos) {
    d.digits.assign(1, '0');
    d.exponent = 0;
    return d;
  }
  d.digits.erase(0, first);
  // Each trailing zero moves into the exponent: "100" becomes "1" and 2. Leading zeros carry no
  // weight and are simply erased.
  while (d.digits.size() > 1 && d.digits.back() == '0') {
    d.digits.pop_back();
    ++d.exponent;
  }
  return d;
}

// Plain notation for moderate magnitudes, else d.ddde±x; `max_int` and
// `min_exp` are the limits of the plain forms (16 / -5 for f64, 13 / -6 for f32).
std::string format_decimal(const Decimal& d, int max_int, int min_exp) {
  std::string out = d.negative ? "-" : "";
  const int length = static_cast<int>(d.digits.size());
  const int k = d.exponent;
  const int kk = length + k;  // 10^(kk-1) <= |v| < 10^kk
  // With a limit of 16, 1e15 has kk = 16 and is written out in full; 1e16 has kk = 17 and falls
  // through to "1e16".
  if (k >= 0 && kk <= max_int) {
    out += d.digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int) {
    // The point falls inside the digits: "12345" with k = -1 has kk = 4 and gives "1234.5".
    out += d.digits.substr(0, static_cast<std::size_t>(kk));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > min_exp && kk <= 0) {
    // With a limit of -5, 0.00001 has kk = -4 and stays plain with four zeros after the point;
    // 0.000001 has kk = -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += d.digits;
  } else {
    out += d.digits[0];
    if (length > 1) {
      out += '.';
      out += d.digits.substr(1);
    }
    out += 'e';
    // One digit stands before the point, hence kk - 1: "15" with k = -8 has kk = -6 and gives
    // "1.5e-7".
    out += std::to_string(kk - 1);
  }
  return out;
}

void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// Returns the index to go on from, always past `i`, so callers' loops end. A bad byte is replaced
// alone and what follows is examined afresh: C3 followed by 'A' gives U+FFFD and then 'A'.
std::size_t copy_utf8(std::string& out, std::string_view text, std::size_t i) {
  const std::size_t len = utf8_sequence_length(text, i);
  if (len == 0) {
    out += "\xEF\xBF\xBD";  // U+FFFD
    return i + 1;
  }
  out.append(text.substr(i, len));
  return i + len;
}

Decimal shortest_decimal(double value) { return decompose(fmt::format("{}", value)); }
// Formatting as float matters: 0.1f gives "0.1", whereas widening it to double first would expose
// the extra digits. Both overloads expect a finite value.
Decimal shortest_decimal(float value) { return decompose(fmt::format("{}", value)); }

// Never uses an exponent, however long the text gets: 1e20 is written as 1, twenty zeros and ".0".
std::string plain_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  const Decimal d = shortest_decimal(value);
  const int length = static_cast<int>(d.digits.size());
  std::string out = d.negative ? "-" : "";
  if (d.exponent >= 0) {
    out += d.digits;
    out.append(static_cast<std::size_t>(d.exponent), '0');
    out += ".0";
  } else if (length + d.exponent > 0) {
    out += d.digits.substr(0, static_cast<std::size_t>(length + d.exponent));
    out += '.';
    out += d.digits.substr(static_cast<std::size_t>(length + d.exponent));
  } else {
    // 0.05 is "5" with exponent -2, so -(1 - 2) = 1 zero goes between the point and the digits.
    out += "0.";
    out.append(static_cast<std::size_t>(-(length + d.exponent)), '0');
    out += d.digits;
  }
  return out;
}

std::string describe_string(std::string_view text) { return "string " + debug_quoted(text); }

void append_code_point(std::string& out, unsigned cp) { append_utf8(out, cp); }

}  // namespace json_detail

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // copy_utf8 already returns the next index, so the increment at the loop's end must be
      // skipped.
      i = json_detail::copy_utf8(out, text, i);
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
}

std::string sanitize_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += text[i++];
      continue;
    }
    i = json_detail::copy_utf8(out, text, i);
  }
  return out;
}

// JSON has no NaN or infinity; they become null, as in JsonWriter::float64.
Json JsonCodec<double>::to_value(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// The depth is the number of open containers, so the end calls pop first and their bracket lines
// up with the parent's level.
void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(2 * empty_.size(), ' ');
}

void JsonWriter::before_value() {
  // key() has already written the comma and the indentation for this member.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_.empty()) return;  // the top-level value
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) newline_indent();
}

void JsonWriter::null() {
  before_value();
  out_ += "null";
}

void JsonWriter::boolean(bool value) {
  before_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::unsigned_integer(std::uint64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::signed_integer(std::int64_t value) {
  before_value();
  out_ += std::to_string(value);
}

void JsonWriter::float64(double value) {
  // null() calls before_value itself; calling it here first would count two values.
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += json_detail::format_decimal(json_detail::shortest_decimal(value), 16, -5);
}

void JsonWriter::float32(float value) {
  if (!std::isfinite(value)) return null();
  before_value();
  out_ += json_detail::format_decimal(json_detail::shortest_decimal(value), 13, -6);
}

void JsonWriter::string(std::string_view text) {
  before_value();
  out_ += '"';
  append_escaped(out_, text);
  out_ += '"';
}

void JsonWriter::begin_array() {
  // Must come before the push: the comma depends on the parent's flag, not on the new container's.
  before_value();
  out_ += '[';
  empty_.push_back(true);
}

void JsonWriter::end_array() {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  // An empty array stays "[]" in pretty form too.
  if (pretty_ && !was_empty) newline_indent();
  out_ += ']';
}

void JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  empty_.push_back(true);
}

void JsonWriter::key(std::string_view key) {
  // Does for a member what before_value does for an element, then sets `after_key_` so that the
  // value follows directly.
  if (!empty_.back()) out_ += ',';
  empty_.back() = false;
  if (pretty_) newline_indent();
  out_ += '"';
  append_escaped(out_, key);
  out_ += pretty_ ? "\": " : "\":";
  after_key_ = true;
}

void JsonWriter::end_object() {
  const bool was_empty = empty_.back();
  empty_.pop_back();
  if (pretty_ && !was_empty) newline_indent();
  out_ += '}';
}

// Recurses once per nested container, so call stack use grows with the value's depth. Binary data
// is written as an array of byte numbers.
void JsonWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded: return null();
    case Json::value_t::boolean: return boolean(v.get<bool>());
    case Json::value_t::number_integer: return signed_integer(v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return unsigned_integer(v.get<std::uint64_t>());
    case Json::value_t::number_float: return float64(v.get<double>());
    case Json::value_t::string: return string(v.get_ref<const std::string&>());
    case Json::value_t::array:
      begin_array();
      for (const auto& e : v) value(e);
      return end_array();
    case Json::value_t::object:
      begin_object();
      for (const auto& [k, e] : v.items()) {
        key(k);
        value(e);
      }
      return end_object();
    case Json::value_t::binary:
      begin_array();
      for (auto b : v.get_binary()) unsigned_integer(b);
      return end_array();
  }
}

std::string write_compact_value(const Json& value) {
  JsonWriter w;
  w.value(value);
  return w.take();
}

std::string write_pretty_value(const Json& value) {
  JsonWriter w(true);
  w.value(value);
  return w.take();
}

}  // namespace vk
