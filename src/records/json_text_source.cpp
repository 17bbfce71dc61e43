// Reading records straight from JSON text. A pull parser rather than a tree:
// it sees repeated keys, knows where each error happened, refuses what
// follows the value, and reports errors in the order they occur in the text.
#include <charconv>
#include <algorithm>

#include <fmt/format.h>

#include "records/json_conventions.h"
#include "records/json_internal.h"

namespace vk::json_detail {
namespace {

// Parses JSON text in one forward pass, handing out one value at a time while the caller decides
// what to read next. peek skips whitespace and a pending colon and tells the kind of value ahead;
// the reading and opening methods go through it first. A container is walked by its begin method,
// next_element or next_key for each member, then its end method, and the value after a key must be
// read or skipped before the next key. A failure throws ReadFailure with line and column, which
// read_text returns as a failed Result.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// For a decimal number that from_chars found out of range: does it overflow
// (true) or only underflow towards zero (false)?
bool overflows(std::string_view number) {
  if (number[0] == '-') number.remove_prefix(1);
  const std::size_t e = number.find_first_of("eE");
  const std::string_view mantissa = number.substr(0, e);
  const std::size_t point = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, point);
  const std::string_view fraction =
      point == std::string_view::npos ? std::string_view{} : mantissa.substr(point + 1);
  long magnitude;  // decimal exponent of the first significant digit
  if (const std::size_t nz = whole.find_first_not_of('0'); nz != std::string_view::npos) {
    magnitude = static_cast<long>(whole.size() - nz) - 1;
  } else {
    const std::size_t fz = fraction.find_first_not_of('0');
    // A mantissa of zeros is zero whatever its exponent, so it cannot overflow.
    if (fz == std::string_view::npos) return false;
    magnitude = -static_cast<long>(fz) - 1;
  }
  long exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = number.substr(e + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.remove_prefix(1);
    // The cap keeps an exponent of many digits from overflowing long.
    for (char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1000000L);
    if (negative) exponent = -exponent;
  }
  // The number is already known to be out of range, so the sign of the sum decides. "1e400" gives
  // 0 + 400, an overflow; "0.001e-400" gives -3 - 400 = -403, an underflow.
  return magnitude + exponent > 0;
}

class TextSource final : public JsonSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  bool is_text() const override { return true; }

  JsonKind peek() override {
    // The colon is taken only once a value is wanted, so an error about the key itself, such as a
    // duplicate field, is raised at the key and before a missing colon is noticed.
    if (pending_colon_) {
      skip_ws();
      if (at_end()) fail_peek("EOF while parsing an object");
      if (cur() != ':') fail_peek("expected `:`");
      ++pos_;
      pending_colon_ = false;
    }
    skip_ws();
    if (at_end()) fail_peek("EOF while parsing a value");
    switch (cur()) {
      case 'n': return JsonKind::Null;
      case 't':
      case 'f': return JsonKind::Bool;
      case '"': return JsonKind::String;
      case '[': return JsonKind::Array;
      case '{': return JsonKind::Object;
      default:
        if (cur() == '-' || is_digit(cur())) return JsonKind::Number;
        fail_peek("expected value");
    }
  }

  void read_null() override {
    if (peek() != JsonKind::Null) invalid_type("null");
    ++pos_;
    expect_literal("ull");
  }

  bool read_bool() override {
    if (peek() != JsonKind::Bool) invalid_type("a boolean");
    const bool value = cur() == 't';
    ++pos_;
    expect_literal(value ? "rue" : "alse");
    return value;
  }

  JsonNumber read_number() override {
    if (peek() != JsonKind::Number) invalid_type("a number");
    const std::size_t start = pos_;
    const bool negative = cur() == '-';
    if (negative) ++pos_;
    if (at_end()) fail_peek("EOF while parsing a value");
    if (cur() == '0') {
      ++pos_;
      // A leading zero must stand alone: "0" and "0.1" pass, "01" fails.
      if (!at_end() && is_digit(cur())) fail_peek("invalid number");
    } else if (is_digit(cur())) {
      skip_digits();
    } else {
      fail_peek("invalid number");
    }
    bool is_float = false;
    if (!at_end() && cur() == '.') {
      ++pos_;
      is_float = true;
      require_digits();
    }
    if (!at_end() && (cur() == 'e' || cur() == 'E')) {
      ++pos_;
      is_float = true;
      if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
      require_digits();
    }
    const std::string_view token = text_.substr(start, pos_ - start);
    const char* first = token.data();
    const char* last = token.data() + token.size();
    JsonNumber n;
    if (!is_float && !negative) {
      // The type is left as constructed, so this relies on a new JsonNumber starting out as
      // Unsigned.
      if (std::from_chars(first, last, n.u).ec == std::errc{}) return n;
    } else if (!is_float) {
      if (std::from_chars(first, last, n.i).ec == std::errc{}) {
        if (n.i != 0) n.type = JsonNumber::Type::Signed;  // "-0" is the integer 0
        return n;
      }
    }
    // Integers that do not fit n.u or n.i also arrive here and are read as floating point, which
    // may round them.
    n.type = JsonNumber::Type::Float;
    // from_chars leaves n.f unchanged when out of range, so an underflow has to be set to zero by
    // hand; "-1e-400" becomes -0.0.
    if (std::from_chars(first, last, n.f).ec == std::errc::result_out_of_range) {
      if (overflows(token)) fail("number out of range");
      n.f = negative ? -0.0 : 0.0;
    }
    return n;
  }

  std::string read_string() override {
    if (peek() != JsonKind::String) invalid_type("a string");
    ++pos_;
    std::string out;
    while (true) {
      if (at_end()) fail("EOF while parsing a string");
      const auto c = static_cast<unsigned char>(cur());
      if (c == '"') {
        ++pos_;
        return out;
      }
      if (c == '\\') {
        ++pos_;
        read_escape(out);
      } else if (c < 0x20) {
        // Step over the byte first: fail counts up to pos_, so the column then includes it.
        ++pos_;
        fail("control character (\\u0000-\\u001F) found while parsing a string");
      } else if (c < 0x80) {
        // Copies a run of plain ASCII in one go, stopping at whatever the other branches handle.
        std::size_t end = pos_ + 1;
        while (end < text_.size()) {
          const auto e = static_cast<unsigned char>(text_[end]);
          if (e == '"' || e == '\\' || e < 0x20 || e >= 0x80) break;
          ++end;
        }
        out.append(text_.substr(pos_, end - pos_));
        pos_ = end;
      } else {
        // Invalid UTF-8 ends the reading here; it is not replaced by U+FFFD as in copy_utf8.
        const std::size_t len = utf8_sequence_length(text_, pos_);
        if (len == 0) {
          ++pos_;
          fail("invalid unicode code point");
        }
        out.append(text_.substr(pos_, len));
        pos_ += len;
      }
    }
  }

  // Recurses once per nesting level; the limit checked in enter bounds the stack.
  Json read_any() override {
    switch (peek()) {
      case JsonKind::Null: read_null(); return Json(nullptr);
      case JsonKind::Bool: return Json(read_bool());
      case JsonKind::Number: {
        const JsonNumber n = read_number();
        if (n.type == JsonNumber::Type::Unsigned) return Json(n.u);
        if (n.type == JsonNumber::Type::Signed) return Json(n.i);
        return Json(n.f);
      }
      case JsonKind::String: return Json(read_string());
      case JsonKind::Array: {
        Json out = Json::array();
        begin_array();
        while (next_element()) out.push_back(read_any());
        end_array();
        return out;
      }
      case JsonKind::Object: {
        // A repeated key is no error here: the later value replaces the earlier one.
        Json out = Json::object();
        begin_object();
        std::string key;
        while (next_key(key)) out[key] = read_any();
        end_object();
        return out;
      }
    }
    return Json();
  }

  // Reads the value in full and drops it, so malformed JSON under an ignored key still fails.
  void skip() override {
    switch (peek()) {
      case JsonKind::Null: return read_null();
      case JsonKind::Bool: read_bool(); return;
      case JsonKind::Number: read_number(); return;
      case JsonKind::String: read_string(); return;
      case JsonKind::Array:
        begin_array();
        while (next_element()) skip();
        return end_array();
      case JsonKind::Object: {
        begin_object();
        std::string key;
        while (next_key(key)) skip();
        return end_object();
      }
    }
  }

  void begin_array() override {
    if (peek() != JsonKind::Array) invalid_type("a sequence");
    enter();
    first_.push_back(true);
  }

  // Returning false leaves the "]" for end_array, so further calls return false again; read_record
  // relies on this when several trailing fields are absent.
  bool next_element() override {
    skip_ws();
    if (at_end()) fail_peek("EOF while parsing a list");
    if (cur() == ']') return false;
    if (first_.back()) {
      first_.back() = false;
      return true;
    }
    if (cur() != ',') fail_peek("expected `,` or `]`");
    ++pos_;
    skip_ws();
    // If the text ends after the comma, true is returned and the next peek reports the missing
    // value.
    if (!at_end() && cur() == ']') fail_peek("trailing comma");
    return true;
  }

  // Can be reached with elements left, when a record has fewer fields than the array. For
  // "[1,2,3]" and two fields it steps over the second comma and fails with "trailing characters"
  // at column 6.
  void end_array() override {
    skip_ws();
    if (at_end()) fail_peek("EOF while parsing a list");
    if (cur() == ']') {
      ++pos_;
      leave();
      return;
    }
    if (cur() == ',') {
      ++pos_;
      skip_ws();
      if (!at_end() && cur() == ']') fail_peek("trailing comma");
    }
    fail_peek("trailing characters");
  }

  void begin_object() override {
    if (peek() != JsonKind::Object) invalid_type("a map");
    enter();
    first_.push_back(true);
  }

  bool next_key(std::string& key) override {
    skip_ws();
    if (at_end()) fail_peek("EOF while parsing an object");
    if (cur() == '}') return false;
    if (!first_.back()) {
      if (cur() != ',') fail_peek("expected `,` or `}`");
      ++pos_;
      skip_ws();
      if (at_end()) fail_peek("EOF while parsing a value");
      if (cur() == '}') fail_peek("trailing comma");
    }
    first_.back() = false;
    if (cur() != '"') fail_peek("key must be a string");
    // pending_colon_ must still be false here, or the peek inside read_string would look for a
    // colon before the key; it is set only afterwards.
    key = read_string();
    pending_colon_ = true;
    return true;
  }

  void end_object() override {
    skip_ws();
    if (at_end()) fail_peek("EOF while parsing an object");
    if (cur() != '}') fail_peek("expected `,` or `}`");
    ++pos_;
    leave();
  }

  // Accepts "name" as a string or an object with that name as its key. After true the caller reads
  // the content and then calls end_variant; after false there is nothing to close.
  std::pair<std::string, bool> begin_variant() override {
    const JsonKind kind = peek();
    if (kind == JsonKind::String) return {read_string(), false};
    if (kind != JsonKind::Object) fail_peek("expected value");
    enter();
    // Keeps first_ in step with depth_, because leave pops an entry. False fits, as the name is
    // read right here.
    first_.push_back(false);
    skip_ws();
    if (at_end()) fail_peek("EOF while parsing an object");
    if (cur() != '"') fail_peek("key must be a string");
    std::string name = read_string();
    pending_colon_ = true;
    return {std::move(name), true};
  }

  void end_variant() override {
    skip_ws();
    if (at_end()) fail_peek("EOF while parsing an object");
    // Only one key is allowed, so a comma after the content fails too.
    if (cur() != '}') fail_peek("expected `}`");
    ++pos_;
    leave();
  }


  void finish() {
    skip_ws();
    if (!at_end()) fail_peek("trailing characters");
  }

 protected:
  void raise(std::string message) override { throw_at(std::move(message), pos_); }

  // Scalars are consumed, so the error is placed after them, and a malformed one fails with its
  // own syntax error instead. Arrays and objects stay unread, which puts the place just before the
  // bracket.
  std::string describe_next() override {
    switch (peek()) {
      case JsonKind::Null: read_null(); return "null";
      case JsonKind::Bool: return read_bool() ? "boolean `true`" : "boolean `false`";
      case JsonKind::Number: return describe_number(read_number());
      case JsonKind::String: return describe_string(read_string());
      case JsonKind::Array: return "sequence";
      case JsonKind::Object: return "map";
    }
    return "value";
  }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  // Needs at_end() to be false; callers test that first.
  char cur() const { return text_[pos_]; }

  void skip_ws() {
    while (!at_end() && (cur() == ' ' || cur() == '\t' || cur() == '\n' || cur() == '\r')) ++pos_;
  }

  void skip_digits() {
    while (!at_end() && is_digit(cur())) ++pos_;
  }

  void require_digits() {
    if (at_end()) fail_peek("EOF while parsing a value");
    if (!is_digit(cur())) fail_peek("invalid number");
    skip_digits();
  }

  // The caller has consumed the first letter. A wrong byte is consumed before failing, so the
  // column includes it. Letters after the literal, as in "nullx", are left for the next call to
  // reject.
  void expect_literal(std::string_view rest) {
    for (char c : rest) {
      if (at_end()) fail_peek("EOF while parsing a value");
      if (text_[pos_++] != c) fail("expected ident");
    }
  }

  unsigned read_hex4() {
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      if (at_end()) fail("EOF while parsing a string");
      const int h = hex_value(text_[pos_++]);
      if (h < 0) fail("invalid escape");
      // The digits "0041" build up as 0, 0, 4, 65.
      value = value * 16 + static_cast<unsigned>(h);
    }
    return value;
  }

  void read_escape(std::string& out) {
    if (at_end()) fail("EOF while parsing a string");
    const char e = text_[pos_++];
    switch (e) {
      case '"': out += '"'; return;
      case '\\': out += '\\'; return;
      case '/': out += '/'; return;
      case 'b': out += '\b'; return;
      case 'f': out += '\f'; return;
      case 'n': out += '\n'; return;
      case 'r': out += '\r'; return;
      case 't': out += '\t'; return;
      case 'u': break;
      default: fail("invalid escape");
    }
    unsigned cp = read_hex4();
    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
    // A leading surrogate is only half a character and must be followed at once by an escaped
    // trailing one.
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (text_.substr(pos_, 2) != "\\u") fail("lone leading surrogate in hex escape");
      pos_ += 2;
      const unsigned low = read_hex4();
      if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
      // Each half carries 10 bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_code_point(out, cp);
  }

  // At an opening bracket: counts the level and consumes the bracket.
  void enter() {
    // Tested before counting, so 128 open containers pass and the 129th fails. Each caller must
    // then push onto first_, since leave undoes both.
    if (depth_ >= kMaxDepth) fail_peek("recursion limit exceeded");
    ++depth_;
    ++pos_;
  }

  void leave() {
    --depth_;
    first_.pop_back();
  }

  // For errors about the byte ahead, which is not yet consumed: the place is one further than with
  // fail, but never beyond the end of the text.
  [[noreturn]] void fail_peek(std::string_view message) {
    throw_at(std::string(message), std::min(text_.size(), pos_ + 1));
  }

  // Line from 1; column = bytes of that line up to and including the place.
  [[noreturn]] void throw_at(std::string message, std::size_t index) {
    std::size_t line = 1, column = 0;
    for (std::size_t i = 0; i < index; ++i) {
      if (text_[i] == '\n') {
        ++line;
        column = 0;
      } else {
        ++column;
      }
    }
    throw ReadFailure{fmt::format("{} at line {} column {}", message, line, column)};
  }

  // Not owned: the text must stay alive as long as the source.
  std::string_view text_;
  // Index of the next unread byte, and so also the number of bytes consumed, which is what raise
  // reports.
  std::size_t pos_ = 0;
  std::size_t depth_ = 0;
  bool pending_colon_ = false;  // a key was read; its ':' is still ahead
  std::vector<bool> first_;     // per open container: no member seen yet
};

}  // namespace

// finish comes after fn, so anything but whitespace behind the value turns the reading into a
// failure. By then, or after an earlier failure, out may already be partly or fully written.
Result<void> read_text(std::string_view text, ReadFn fn, void* out) {
  return guarded([&] {
    TextSource source(text);
    fn(source, out);
    source.finish();
  });
}

}  // namespace vk::json_detail
