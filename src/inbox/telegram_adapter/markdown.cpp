// Message texts for the Bot API's parse modes, and assistant replies made
// fit to send.
#include "ai_engine/prompt_builder/prompt_builder.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/text.h"

namespace vk::telegram {

namespace {

// Escapes text for the Bot API's two Markdown modes and turns an assistant's raw reply into
// MarkdownV2. A reply first loses its tool call and its thinking lines, then is broken into units
// that pair the plain bytes with their escaped form. clean_ai_reply joins the escaped halves into
// one text.
constexpr std::string_view kMarkdownV2Special = "\\_*[]()~`>#+-=|{}.!";
constexpr std::string_view kLegacySpecial = "_*`[";

std::string escape_set(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size() + 10);
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::string escape_markdown_v2(std::string_view text) { return escape_set(text, kMarkdownV2Special); }

std::string escape_code_span(std::string_view text) { return escape_set(text, "`\\"); }

std::string escape_markdown_legacy(std::string_view text) { return escape_set(text, kLegacySpecial); }

// A <think> with no closing line after it drops the rest of the reply, so the result can be empty;
// clean_ai_reply then answers with kEmptyAiReply.
std::string ai_plain_text(std::string_view reply) {
  const std::string stripped = strip_tool_call(reply);
  std::string kept;
  bool thinking = false;
  for (std::string_view line : split_lines(stripped)) {
    if (line.find("<think>") != std::string_view::npos) {
      thinking = true;
      continue;
    }
    if (line.find("</think>") != std::string_view::npos) {
      thinking = false;
      continue;
    }
    if (thinking) continue;
    kept += line;
    kept += '\n';
  }
  return std::string(trim(kept));
}

// The plain halves are views into `plain`, which must outlive the units. "a.b" gives the shown
// halves "a", "\." and "b".
std::vector<ReplyUnit> ai_reply_units(std::string_view plain) {
  std::vector<ReplyUnit> units;
  units.reserve(plain.size());
  bool in_code = false;
  for (std::size_t i = 0; i < plain.size();) {
    // Tested before single characters, so a fence stays one unit and its backticks go out
    // unescaped.
    if (plain.substr(i, 3) == "```") {
      units.push_back({plain.substr(i, 3), "```"});
      in_code = !in_code;
      i += 3;
      continue;
    }
    const std::size_t bytes = utf8_char_at(plain, i).bytes;
    const char c = plain[i];
    // Inside a code block MarkdownV2 reserves just these two, so "a.b" stays as it is there.
    const bool special = in_code ? (c == '`' || c == '\\')
                                 : kMarkdownV2Special.find(c) != std::string_view::npos;
    std::string shown(special ? "\\" : "");
    shown += plain.substr(i, bytes);
    units.push_back({plain.substr(i, bytes), std::move(shown)});
    i += bytes;
  }
  return units;
}

std::string clean_ai_reply(std::string_view reply) {
  const std::string body = ai_plain_text(reply);
  if (body.empty()) return std::string(kEmptyAiReply);
  std::string out;
  out.reserve(body.size() + 10);
  for (const ReplyUnit& unit : ai_reply_units(body)) out += unit.shown;
  return out;
}

}  // namespace vk::telegram
