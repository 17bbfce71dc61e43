// The names in rclone's error texts, blanked out before any word of the text
// decides something: a file called "quota.txt" is no full disk, and the port
// in a URL is no HTTP status.
#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "lib/text.h"
#include "rclone/errors.h"

namespace vk {
namespace {

constexpr std::string_view kBlank = "…";

// Go's %q form of a name, without its quotes: rclone prints quoted paths so.
// Printable UTF-8 stays as it is.
std::string go_quoted(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size();) {
    const std::size_t length = utf8_char_at(name, i).bytes;
    const std::string_view piece = name.substr(i, length);
    const auto byte = static_cast<unsigned char>(name[i]);
    if (!is_valid_utf8(piece)) {
      for (unsigned char b : piece) out += fmt::format("\\x{:02x}", b);
    } else if (byte == '"' || byte == '\\') {
      out += '\\';
      out += static_cast<char>(byte);
    } else if (byte < 0x20 || byte == 0x7f) {
      constexpr std::string_view kShort = "abtnvfr";
      if (byte >= 7 && byte <= 13) {
        out += '\\';
        out += kShort[byte - 7];
      } else {
        out += fmt::format("\\x{:02x}", byte);
      }
    } else {
      out.append(piece);
    }
    i += length;
  }
  return out;
}

// A path as the address of an HTTP request carries it (Go's URL path
// escaping: letters, digits, "-_.~" and "$&+,/:;=@" stay, every other byte is
// %XX).
std::string url_path(std::string_view path) {
  constexpr std::string_view kKept = "-_.~$&+,/:;=@";
  std::string out;
  for (char c : path) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

// The path inside the remote of a remote spec ("web:Copia/a.txt" →
// "Copia/a.txt"); a local path is its own.
std::string_view path_part(std::string_view name) {
  if (name.starts_with('/')) return name;
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::vector<std::string> forms_of(std::span<const std::string> names) {
  std::vector<std::string> forms;
  for (const std::string& name : names) {
    if (name.empty()) continue;
    forms.push_back(name);
    forms.push_back(utf8_lossy(name));
    forms.push_back(go_quoted(name));
    // Only an escaped path is worth its own form: a plain one is the name
    // itself, and a short one ("quota", a target folder) would blank the
    // provider's own words.
    const std::string_view path = path_part(name);
    if (std::string escaped = url_path(path); escaped != path) forms.push_back(std::move(escaped));
  }
  std::ranges::sort(forms);
  forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
  return forms;
}

class Mask {
 public:
  explicit Mask(std::string_view text) : text_(text), marked_(text.size(), false) {}

  void mark(std::size_t from, std::size_t to) {
    std::fill(marked_.begin() + static_cast<std::ptrdiff_t>(from),
              marked_.begin() + static_cast<std::ptrdiff_t>(std::min(to, text_.size())), true);
  }

  std::string blanked() const {
    std::string out;
    out.reserve(text_.size());
    for (std::size_t i = 0; i < text_.size(); ++i) {
      if (!marked_[i]) {
        out += text_[i];
      } else if (i == 0 || !marked_[i - 1]) {
        out += kBlank;
      }
    }
    return out;
  }

 private:
  std::string_view text_;
  std::vector<bool> marked_;
};

// Where the name rclone wrote after `from` ends: at the next ": ", quote or
// line end.
std::size_t name_end(std::string_view text, std::size_t from) {
  std::size_t end = text.size();
  for (std::string_view stop : {": ", "\"", "\n"}) end = std::min(end, text.find(stop, from));
  return end;
}

// Each form where it stands, with the files below it that rclone names
// inside a folder the program passed ("…/Docs" + "/sub/a.txt").
void mark_names(Mask& mask, std::string_view text, std::span<const std::string> names) {
  for (const std::string& form : forms_of(names)) {
    for (std::size_t at = text.find(form); at != std::string_view::npos;
         at = text.find(form, at + 1)) {
      std::size_t end = at + form.size();
      if (end < text.size() && text[end] == '/') end = name_end(text, end);
      mask.mark(at, end);
    }
  }
}

bool looks_like_path(std::string_view quoted) {
  const bool separated = quoted.find_first_of("/:") != std::string_view::npos;
  const bool body = quoted.find_first_of("{}<>") != std::string_view::npos ||
                    quoted.find(": ") != std::string_view::npos;
  return separated && !body;
}

// Double-quoted texts on one line, Go's backslash escapes inside.
void mark_quoted_paths(Mask& mask, std::string_view text) {
  std::size_t at = text.find('"');
  while (at != std::string_view::npos) {
    std::size_t close = at + 1;
    while (close < text.size() && text[close] != '"' && text[close] != '\n')
      close += text[close] == '\\' ? 2 : 1;
    if (close >= text.size() || text[close] != '"') {
      at = text.find('"', at + 1);
      continue;
    }
    if (looks_like_path(text.substr(at + 1, close - at - 1))) mask.mark(at, close + 1);
    at = text.find('"', close + 1);
  }
}

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

void mark_urls(Mask& mask, std::string_view text) {
  for (std::size_t at = 0; at < text.size(); ++at) {
    const std::string_view rest = text.substr(at);
    if (!starts_with_ascii_nocase(rest, "http://") && !starts_with_ascii_nocase(rest, "https://"))
      continue;
    const std::size_t end = std::min(text.find_first_of(" \t\r\n\"", at), text.size());
    mask.mark(at, end);
    at = end;
  }
}

// "ERROR : <object>: <what went wrong>", rclone's line for one object.
void mark_error_objects(Mask& mask, std::string_view text) {
  constexpr std::string_view kError = "ERROR : ";
  for (std::size_t at = text.find(kError); at != std::string_view::npos;
       at = text.find(kError, at + 1)) {
    const std::size_t start = at + kError.size();
    const std::size_t colon = text.find(": ", start);
    const std::size_t line_end = std::min(text.find('\n', start), text.size());
    if (colon != std::string_view::npos && colon > start && colon < line_end)
      mask.mark(start, colon);
  }
}

}  // namespace

std::string blank_rclone_names(std::string_view text, std::span<const std::string> names) {
  Mask mask(text);
  mark_names(mask, text, names);
  mark_quoted_paths(mask, text);
  mark_urls(mask, text);
  mark_error_objects(mask, text);
  return mask.blanked();
}

}  // namespace vk
