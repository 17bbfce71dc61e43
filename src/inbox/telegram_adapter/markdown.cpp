// Message texts for the Bot API's parse modes, and assistant replies made
// fit to send.
#include "ai_engine/prompt_builder/prompt_builder.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/text.h"

namespace vk::telegram {

namespace {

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

std::string clean_ai_reply(std::string_view reply) {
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
  const std::string_view body = trim(kept);

  std::string out;
  out.reserve(body.size() + 10);
  bool in_code = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '`' && body.substr(i, 3) == "```") {
      out += "```";
      in_code = !in_code;
      i += 2;
      continue;
    }
    const bool special = in_code ? (c == '`' || c == '\\')
                                 : kMarkdownV2Special.find(c) != std::string_view::npos;
    if (special) out += '\\';
    out += c;
  }
  if (out.empty()) return "Respuesta vacía de IA\\.";
  return out;
}

}  // namespace vk::telegram
