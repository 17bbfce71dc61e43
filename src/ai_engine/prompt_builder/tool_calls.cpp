// Finding and reading the tool call of a model's reply. Small models break
// the JSON in a few typical ways (a brace missing or one too many, the
// catalog's doubled braces copied); each reading step below answers one.
#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "ai_engine/prompt_builder/prompt_builder.h"
#include "lib/logging.h"
#include "lib/text.h"

namespace vk {
namespace {

constexpr std::string_view kLog = "zadurivud_ivo::ai_engine::prompt_builder";

// Letters and digits of any script, and "_".
bool is_name_text(std::string_view name) {
  if (name.empty()) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(name.data());
  // U8_NEXT moves a signed 32-bit index, so the length is brought to the same type.
  const auto length = static_cast<std::int32_t>(name.size());
  for (std::int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // U8_NEXT gives a negative value for malformed UTF-8, which makes the whole name invalid.
    if (c < 0) return false;
    if (c == '_' || u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) continue;
    const auto type = static_cast<UCharCategory>(u_charType(c));
    // Other kinds of character end the check: "search_files" passes, "search-files" does not.
    if (type != U_DECIMAL_DIGIT_NUMBER && type != U_LETTER_NUMBER && type != U_OTHER_NUMBER)
      return false;
  }
  return true;
}

std::string_view skip_white_space(std::string_view text) {
  const std::string_view trimmed = trim(text);
  if (trimmed.empty()) return {};
  // trim returns a view into the same text, so the distance between the two starts is the length
  // of the leading white space. Trailing white space stays.
  return text.substr(static_cast<std::size_t>(trimmed.data() - text.data()));
}

// An "arguments" key whose value is neither a string, an array nor an object
// (null, say): balancing braces would only make a wrong call read.
bool arguments_unusable(std::string_view text) {
  const std::size_t key = text.find("\"arguments\"");
  if (key == std::string_view::npos) return false;
  // 11 is the length of "arguments" with its two quotes. Without a colon after it the word is no
  // key, and the repair may go on.
  const std::string_view rest = skip_white_space(text.substr(key + 11));
  if (rest.empty() || rest.front() != ':') return false;
  const std::string_view value = skip_white_space(rest.substr(1));
  return value.empty() || (value.front() != '"' && value.front() != '[' && value.front() != '{');
}

// Counts every brace, those inside strings included. Two opening and no closing braces get "}}"
// appended; one opening and two closing lose the last one. Surplus braces are taken only from the
// very end, so other text there stops the removal. Copied doubled braces have equal counts and
// stay as they are.
std::string balance_braces(std::string text) {
  const auto opening = std::count(text.begin(), text.end(), '{');
  auto closing = std::count(text.begin(), text.end(), '}');
  if (closing < opening) {
    text.append(static_cast<std::size_t>(opening - closing), '}');
  } else {
    while (!text.empty() && text.back() == '}' && closing > opening) {
      text.pop_back();
      --closing;
    }
  }
  return text;
}

// The value of the first "name" key read by hand; arguments are lost.
std::optional<std::string> name_only(std::string_view text) {
  const std::size_t key = text.find("\"name\"");
  if (key == std::string_view::npos) return std::nullopt;
  // 6 is the length of "name" with its two quotes, so the colon is looked for after the key.
  const std::size_t colon = text.find(':', key + 6);
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view after = skip_white_space(text.substr(colon + 1));
  const std::size_t open = after.find('"');
  if (open == std::string_view::npos) return std::nullopt;
  const std::size_t close = after.find('"', open + 1);
  if (close == std::string_view::npos) return std::nullopt;
  std::string name(after.substr(open + 1, close - open - 1));
  // The closing quote was found without regard to escapes; a name holding a backslash is refused
  // here.
  if (!is_name_text(name)) return std::nullopt;
  return name;
}

// `found` tells a missing block from one that is there but cannot be read; both return nullopt.
std::optional<ToolCall> from_block(std::string_view text, std::string_view open,
                                   std::string_view close, bool& found) {
  auto block = text_between_tags(text, open, close);
  found = block.has_value();
  if (!block) return std::nullopt;
  return parse_tool_call(*block);
}

}  // namespace

namespace prompt_builder {

std::optional<ToolCall> tool_call_from_text(std::string_view candidate) {
  // The vk:: is needed: without it the name would resolve to this very function and recurse
  // without end.
  if (auto call = vk::tool_call_from_text(candidate)) return std::move(*call);
  auto value = read_record_text<Json>(candidate);
  if (!value || !value->is_object()) return std::nullopt;
  auto arguments = value->find("arguments");
  if (arguments == value->end()) return std::nullopt;
  // The value is moved out before the erase, which invalidates the iterator. {"name": "t",
  // "arguments": {"q": 1}} becomes {"name": "t", "params": {"q": 1}}, and a "params" already there
  // is overwritten.
  Json params = std::move(*arguments);
  value->erase("arguments");
  (*value)["params"] = std::move(params);
  auto call = tool_call_from_value(*value);
  if (!call) return std::nullopt;
  return std::move(*call);
}

}  // namespace prompt_builder

std::optional<std::string> text_between_tags(std::string_view text, std::string_view open,
                                             std::string_view close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return std::nullopt;
  // The search for the closing tag starts behind the opening one, so a stray closing tag earlier
  // in the text is passed over.
  const std::size_t inside = start + open.size();
  const std::size_t end = text.find(close, inside);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(trim(text.substr(inside, end - inside)));
}

std::optional<ToolCall> parse_tool_call(std::string_view candidate) {
  if (auto call = prompt_builder::tool_call_from_text(candidate)) return call;
  const std::string repaired = balance_braces(std::string(trim(candidate)));
  // Text the repair left unchanged is not read again, since it would fail the same way. With
  // unusable arguments the second reading is skipped too, and only the name is kept.
  if (!arguments_unusable(repaired) && repaired != candidate) {
    if (auto call = prompt_builder::tool_call_from_text(repaired)) {
      log_debug(kLog, "Tool call parseado tras reparar JSON: {}", repaired);
      return call;
    }
  }
  // Works on the original candidate, not the repaired one, since the name does not depend on
  // balanced braces.
  auto name = name_only(candidate);
  if (!name) return std::nullopt;
  log_warn(kLog, "Tool call con JSON roto, usando params vacíos para: {}", *name);
  return ToolCall{std::move(*name), Json::object()};
}

std::optional<ToolCall> extract_tool_call(std::string_view reply) {
  const std::string_view text = trim(reply);
  bool found = false;
  if (auto call = from_block(text, "<tool_call>", "</tool_call>", found)) return call;
  // "<tool>" is tried only when no complete "<tool_call>" block exists. A block that is there but
  // unreadable goes straight on to the doubled-brace test.
  if (!found) {
    bool ignored = false;
    if (auto call = from_block(text, "<tool>", "</tool>", ignored)) return call;
  }
  if (text.size() >= 8 && (text.starts_with("{{\"name\"") || text.starts_with("{{ \"name\""))) {
    if (auto call = parse_tool_call(text)) return call;
  }
  log_debug(kLog, "No se detectó tool_call en la respuesta del modelo (primeros 200 chars): {}",
            utf8_prefix(text, 200));
  return std::nullopt;
}

std::string strip_tool_call(std::string_view reply) {
  std::string text(reply);
  for (;;) {
    // Each round searches from the start again, because the erase has shifted the text.
    const std::size_t open = text.find("<tool_call>");
    if (open == std::string::npos) break;
    const std::size_t close = text.find("</tool_call>", open);
    if (close == std::string::npos) {
      text.resize(open);
      break;
    }
    // 12 is the length of "</tool_call>". In "a<tool_call>x</tool_call>b" the block opens at 1 and
    // its closing tag at 13, so 24 bytes go and "ab" remains.
    text.erase(open, close + 12 - open);
  }
  return std::string(trim(text));
}

}  // namespace vk
