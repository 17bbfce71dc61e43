// The names in rclone's error texts, blanked out before any word of the text
// decides something: a file called "quota.txt" is no full disk, and the port
// in a URL is no HTTP status.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/text.h"
#include "rclone/errors.h"
#include "rclone/text.h"

namespace vk {
namespace {

using rclone_text::leaf_of;
using rclone_text::path_part;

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

// The objects rclone may name on its error lines, as it writes them (a
// name's own bytes) and as lossy text (`RcloneOutput::stderr`): each
// name's leaf and each object handed to it.
class HandedObjects {
 public:
  HandedObjects(std::span<const std::string> names, std::span<const std::string> objects) {
    forms_.reserve(2 * (names.size() + objects.size()));
    for (const std::string& name : names) add(leaf_of(name));
    for (const std::string& object : objects) add(object);
    for (const std::string& form : forms_) known_.insert(form);
  }

  // The length of the longest object that stands at `from` and ends where
  // rclone's words go on (": "), or, when `path_end` allows, at a quote or
  // the end of the line as well; 0 when none does.
  std::size_t longest_at(std::string_view text, std::size_t from, bool path_end) const {
    if (known_.empty()) return 0;
    const std::string_view line = text.substr(from, text.find('\n', from) - from);
    std::size_t longest = 0;
    const auto try_end = [&](std::size_t end) {
      if (end > longest && known_.contains(line.substr(0, end))) longest = end;
    };
    for (std::size_t at = line.find(": "); at != std::string_view::npos && at <= kLongestName;
         at = line.find(": ", at + 1))
      try_end(at);
    if (path_end) {
      try_end(std::min(line.find('"'), line.size()));
      try_end(line.size());
    }
    return longest;
  }

 private:
  // No path the system can open is longer (PATH_MAX): an object is looked
  // for only up to there, however many ": " the error after it holds.
  static constexpr std::size_t kLongestName = 4096;

  void add(std::string_view object) {
    if (object.empty()) return;
    forms_.emplace_back(object);
    if (!is_valid_utf8(object)) forms_.push_back(utf8_lossy(object));
  }

  std::vector<std::string> forms_;
  std::unordered_set<std::string_view> known_;  // views of `forms_`
};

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

// The runs to blank, merged when the text is written out: marking costs
// nothing however long or overlapping the runs are.
class Mask {
 public:
  explicit Mask(std::string_view text) : text_(text) {}

  void mark(std::size_t from, std::size_t to) {
    to = std::min(to, text_.size());
    if (from < to) runs_.emplace_back(from, to);
  }

  std::string blanked() {
    std::ranges::sort(runs_);
    std::string out;
    out.reserve(text_.size());
    std::size_t at = 0;
    for (auto [from, to] : runs_) {
      if (to <= at) continue;
      if (from > at) {
        out.append(text_.substr(at, from - at));
        out += kBlank;
      } else if (at == 0) {
        out += kBlank;
      }
      at = to;
    }
    out.append(text_.substr(at));
    return out;
  }

 private:
  std::string_view text_;
  std::vector<std::pair<std::size_t, std::size_t>> runs_;
};

// The next place of `needle` at or after a position that only grows: each
// search starts where none can have been missed, so all of them together
// read the text once.
class NextFind {
 public:
  NextFind(std::string_view text, std::string_view needle) : text_(text), needle_(needle) {}

  std::size_t from(std::size_t position) {
    if (!searched_ || (found_ != std::string_view::npos && found_ < position)) {
      found_ = text_.find(needle_, position);
      searched_ = true;
    }
    return found_;
  }

 private:
  std::string_view text_;
  std::string_view needle_;
  std::size_t found_ = std::string_view::npos;
  bool searched_ = false;
};

// Where the name rclone wrote after a place ends: at the next ": ", quote
// or line end. The places asked for only grow.
class NameEnd {
 public:
  explicit NameEnd(std::string_view text)
      : size_(text.size()), stops_{{{text, ": "}, {text, "\""}, {text, "\n"}}} {}

  std::size_t after(std::size_t from) {
    std::size_t end = size_;
    for (NextFind& stop : stops_) end = std::min(end, stop.from(from));
    return end;
  }

 private:
  std::size_t size_;
  std::array<NextFind, 3> stops_;
};

// Each form where it stands, with the files below it that rclone names
// inside a folder the program passed ("…/Docs" + "/sub/a.txt"): a handed
// object whole, whatever it holds, else up to the next ": ".
void mark_names(Mask& mask, std::string_view text, std::span<const std::string> names,
                const HandedObjects& objects) {
  for (const std::string& form : forms_of(names)) {
    NameEnd name_end(text);
    for (std::size_t at = text.find(form); at != std::string_view::npos;
         at = text.find(form, at + 1)) {
      std::size_t end = at + form.size();
      if (end < text.size() && text[end] == '/') {
        const std::size_t object = objects.longest_at(text, end + 1, true);
        end = object > 0 ? end + 1 + object : name_end.after(end);
      }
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
      // No later quote of this line closes either: each was passed over as
      // escaped, and a scan from it would end where this one did.
      at = text.find('"', close);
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

// "ERROR : <object>: <what went wrong>", rclone's line for one object: an
// object the program handed rclone is matched whole (its name may hold ": "
// itself), any other one ends at the first ": ".
void mark_error_objects(Mask& mask, std::string_view text, const HandedObjects& objects) {
  constexpr std::string_view kError = "ERROR : ";
  NextFind colon(text, ": ");
  NextFind line_end(text, "\n");
  for (std::size_t at = text.find(kError); at != std::string_view::npos;
       at = text.find(kError, at + 1)) {
    const std::size_t start = at + kError.size();
    if (const std::size_t handed = objects.longest_at(text, start, false); handed > 0) {
      mask.mark(start, start + handed);
      continue;
    }
    const std::size_t name_end = colon.from(start);
    if (name_end != std::string_view::npos && name_end > start &&
        name_end < std::min(line_end.from(start), text.size()))
      mask.mark(start, name_end);
  }
}

}  // namespace

std::string blank_rclone_names(std::string_view text, std::span<const std::string> names,
                               std::span<const std::string> objects) {
  const HandedObjects handed(names, objects);
  Mask mask(text);
  mark_names(mask, text, names, handed);
  mark_quoted_paths(mask, text);
  mark_urls(mask, text);
  mark_error_objects(mask, text, handed);
  return mask.blanked();
}

}  // namespace vk
