/*
 * Decodes, checks, lowers, trims and splits UTF-8 text that may hold invalid bytes. Most of it
 * rests on decode_at, which reports a code point, the bytes it took and whether they were valid;
 * callers step on by that length, which is at least 1, so their loops end on broken input too. The
 * trimming and splitting functions and utf8_prefix return views into the caller's text, which must
 * outlive them.
 */
#include "lib/text.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>
#include <string>

#include <unicode/ustring.h>

namespace vk {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code = kReplacement;
  std::size_t length = 1;  // bytes consumed
  bool valid = false;
};

// One code point at text[i]. An invalid sequence consumes its maximal
// prefix that could still have started a valid one, so that one U+FFFD
// stands for it (the usual lossy-decoding rule).
Decoded decode_at(std::string_view text, std::size_t i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  // Read without a bounds check: i must be below text.size().
  const unsigned char lead = byte(i);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t need = 0;
  char32_t code = 0;
  // The second byte's range is narrowed for four leads: E0 and F0 would otherwise admit overlong
  // forms, ED the surrogates, and F4 values above U+10FFFF.
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  // C0 and C1 are left out, since they could only begin overlong forms of ASCII.
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1, code = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2, code = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3, code = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    // A stray continuation byte or an impossible lead: the defaults consume one byte as invalid.
    return {};
  }
  std::size_t k = 1;
  for (; k <= need; ++k) {
    // The text ends inside the sequence; the k bytes seen so far are consumed as one invalid
    // piece.
    if (i + k >= text.size()) return {kReplacement, k, false};
    const unsigned char c = byte(i + k);
    const bool fits = k == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
    // The byte that does not fit is not consumed: E2 82 41 gives an invalid piece of length 2, and
    // 41 is then decoded as "A".
    if (!fits) return {kReplacement, k, false};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    code = (code << 6) | (c & 0x3F);
  }
  return {code, need + 1, true};
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The case tables of glibc's built-in C.UTF-8, independent of the process's
// own locale; null if it cannot be had (then only ASCII is folded).
locale_t utf8_ctype() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return locale;
}

char32_t lower_code(char32_t code) {
  // ASCII is folded without the locale, so it works even when the locale could not be created.
  if (code < 0x80) return (code >= 'A' && code <= 'Z') ? code + ('a' - 'A') : code;
  const locale_t locale = utf8_ctype();
  if (locale == static_cast<locale_t>(0)) return code;
  return static_cast<char32_t>(towlower_l(static_cast<wint_t>(code), locale));
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_ascii_blank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Continuation bytes are those whose top two bits are 10.
bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  // Only a starting size: one invalid byte becomes the three bytes of U+FFFD, so the result can
  // outgrow it.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const Decoded d = decode_at(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      append_utf8(out, kReplacement);
    }
    i += d.length;
  }
  return out;
}

std::string unicode_lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // An invalid piece carries the code U+FFFD, so the result is valid UTF-8 whatever the input.
    // One code point gives one code point here, unlike in unicode_full_lower.
    append_utf8(out, lower_code(d.code));
    i += d.length;
  }
  return out;
}

std::string unicode_full_lower(std::string_view text) {
  // Repaired first, so ICU gets well-formed text, and the fallbacks to unicode_lower start from
  // the same text.
  const std::string valid = utf8_lossy(text);
  if (valid.empty()) return valid;
  UErrorCode status = U_ZERO_ERROR;
  // UTF-16 needs no more units than UTF-8 has bytes, so this is enough. Pure ASCII fills it
  // exactly, which ICU reports as a warning that U_FAILURE does not count.
  std::u16string wide(valid.size(), u'\0');
  std::int32_t wide_length = 0;
  u_strFromUTF8(wide.data(), static_cast<std::int32_t>(wide.size()), &wide_length, valid.data(),
                static_cast<std::int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return unicode_lower(valid);
  wide.resize(static_cast<std::size_t>(wide_length));
  // Lower case can grow the text; ICU reports the size it needs.
  std::u16string lower(wide.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Reset for each attempt, because ICU functions do nothing when handed a status that already
    // holds a failure.
    status = U_ZERO_ERROR;
    const std::int32_t needed =
        u_strToLower(lower.data(), static_cast<std::int32_t>(lower.size()), wide.data(),
                     static_cast<std::int32_t>(wide.size()), "", &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // Sized to what ICU asked for, so the second attempt fits. Growth comes from letters such as
      // U+0130, which can become "i" and a combining dot.
      lower.assign(static_cast<std::size_t>(needed), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return unicode_lower(valid);
    lower.resize(static_cast<std::size_t>(needed));
    break;
  }
  // Catches an overflow still standing after both attempts.
  if (U_FAILURE(status)) return unicode_lower(valid);
  // A UTF-16 unit takes at most three bytes in UTF-8; a surrogate pair takes four for its two
  // units.
  std::string out(lower.size() * 3, '\0');
  std::int32_t out_length = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<std::int32_t>(out.size()), &out_length, lower.data(),
              static_cast<std::int32_t>(lower.size()), &status);
  if (U_FAILURE(status)) return unicode_lower(valid);
  out.resize(static_cast<std::size_t>(out_length));
  return out;
}

std::string_view trim(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const Decoded d = decode_at(text, begin);
    // Invalid bytes count as content, so trimming stops at them.
    if (!d.valid || !is_white_space(d.code)) break;
    begin += d.length;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The character that ends at `end`: back over its continuation bytes.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(text[start])) --start;
    const Decoded d = decode_at(text, start);
    // The decoded character must end exactly at `end`. In "a", a space and a stray 80, the step
    // back lands on the space, whose length 1 falls short of `end`, so the stray byte stays.
    if (!d.valid || start + d.length != end || !is_white_space(d.code)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size();) {
    const Decoded d = decode_at(text, i);
    // An invalid piece is no blank and becomes part of a word.
    const bool space = d.valid && is_white_space(d.code);
    if (space && in_word) {
      words.push_back(text.substr(start, i - start));
      in_word = false;
    } else if (!space && !in_word) {
      start = i;
      in_word = true;
    }
    i += d.length;
  }
  // The last word has no blank after it to close it.
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_blank(text.back())) text.remove_suffix(1);
  return text;
}

Utf8Char utf8_char_at(std::string_view text, std::size_t i) {
  const Decoded d = decode_at(text, i);
  // Code points above U+FFFF take a surrogate pair; an invalid piece counts as the one unit of its
  // U+FFFD.
  return {d.length, d.valid && d.code > 0xFFFF ? 2u : 1u};
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Char c = utf8_char_at(text, i);
    // "a", U+20AC and U+1F600 count 1 + 1 + 2 = 4 units, from 1 + 3 + 4 bytes.
    units += c.utf16_units;
    i += c.bytes;
  }
  return units;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte left out; while it is a continuation byte, the cut would split a
  // character. With "a" and U+20AC (4 bytes) and a limit of 3, cut goes from 3 to 1 and leaves
  // "a".
  std::size_t cut = max_bytes;
  while (cut > 0 && is_continuation(text[cut])) --cut;
  return text.substr(0, cut);
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  // A final newline opens no further line: "a\r\n\nb\n" gives "a", "" and "b".
  while (pos < text.size()) {
    const std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      // A last line without a newline is kept as it is, including a trailing '\r'.
      lines.push_back(text.substr(pos));
      break;
    }
    std::string_view line = text.substr(pos, nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    pos = nl + 1;
  }
  return lines;
}

void append_keeping_end(std::string& text, std::string_view piece, std::size_t max_bytes) {
  // The piece alone fills the limit: the old text goes and the last max_bytes of the piece stay,
  // wherever in a line that begins.
  if (piece.size() >= max_bytes) {
    text.clear();
    piece.remove_prefix(piece.size() - max_bytes);
  }
  text.append(piece);
  // Text may grow to twice the limit before it is cut, so the costly erase at the front does not
  // run on each append.
  if (text.size() <= 2 * max_bytes) return;
  std::size_t cut = text.size() - max_bytes;
  // Searching from cut - 1 finds a newline right before the cut, where a line already starts. With
  // a limit of 4, "ab\ncd\nef\n" has 9 bytes, so cut is 5, the newline at 5 moves it to 6, and
  // "ef\n" stays.
  const std::size_t line_start = text.find('\n', cut - 1);
  // Without a newline, or with only the very last byte being one, the plain cut stands, since
  // moving it would leave nothing.
  if (line_start != std::string::npos && line_start + 1 < text.size()) cut = line_start + 1;
  text.erase(0, cut);
}

}  // namespace vk
