// Texts longer than Telegram takes, sent in parts, and formatted parts that
// Telegram refuses sent again as plain text.
#include <fmt/format.h>

#include "inbox/telegram_adapter/handler_support.h"
#include "lib/logging.h"
#include "lib/text.h"

namespace vk::telegram {

namespace {

// One indivisible piece of a text: its bytes in the text that is cut, and
// what it counts in the text as sent.
struct Piece {
  std::string_view source;
  std::size_t units = 0;
};

// [first, last) ranges of `pieces`, each within `limit` units: cut at the
// last line end in reach, else before the piece that would not fit. The line
// ends around a cut are dropped: a part never begins or ends with one.
std::vector<std::pair<std::size_t, std::size_t>> cut(const std::vector<Piece>& pieces,
                                                     std::size_t limit) {
  std::vector<std::pair<std::size_t, std::size_t>> parts;
  std::size_t first = 0;
  while (first < pieces.size()) {
    if (pieces[first].source == "\n") {
      ++first;
      continue;
    }
    std::size_t units = 0;
    std::size_t end = first;
    std::optional<std::size_t> line_end;
    while (end < pieces.size() && units + pieces[end].units <= limit) {
      if (pieces[end].source == "\n") line_end = end;
      units += pieces[end].units;
      ++end;
    }
    if (end == pieces.size()) {
      parts.emplace_back(first, end);
      break;
    }
    if (pieces[end].source == "\n") line_end = end;  // the part ends right at a line end
    if (end == first) ++end;  // a piece longer than the limit on its own: alone, and refused
    if (line_end) end = *line_end;
    std::size_t last = end;
    while (last > first && pieces[last - 1].source == "\n") --last;
    parts.emplace_back(first, last);
    first = end;
  }
  return parts;
}

std::string joined(const std::vector<Piece>& pieces, std::size_t first, std::size_t last) {
  std::string out;
  for (std::size_t i = first; i < last; ++i) out += pieces[i].source;
  return out;
}

void warn_refused(const BotRefusal& refusal) {
  log_warn(kTarget, "Telegram rechazó un mensaje: {}", refusal.description);
}

}  // namespace

std::vector<std::string> split_message_text(std::string_view text, std::size_t limit) {
  std::vector<Piece> pieces;
  for (std::size_t i = 0; i < text.size();) {
    Utf8Char c = utf8_char_at(text, i);
    // An escape and what it escapes stay together.
    if (text[i] == '\\' && i + 1 < text.size()) {
      const Utf8Char escaped = utf8_char_at(text, i + 1);
      c = {1 + escaped.bytes, 1 + escaped.utf16_units};
    }
    pieces.push_back({text.substr(i, c.bytes), c.utf16_units});
    i += c.bytes;
  }
  std::vector<std::string> parts;
  for (const auto& [first, last] : cut(pieces, limit)) {
    std::string part = joined(pieces, first, last);
    if (!trim(part).empty()) parts.push_back(std::move(part));
  }
  return parts;
}

std::vector<ReplyPart> ai_reply_parts(std::string_view reply, std::size_t limit) {
  const std::string plain = ai_plain_text(reply);
  if (plain.empty()) return {{std::string(kEmptyAiReply), "Respuesta vacía de IA."}};
  const std::vector<ReplyUnit> units = ai_reply_units(plain);
  std::vector<Piece> pieces;
  pieces.reserve(units.size());
  for (const ReplyUnit& unit : units) pieces.push_back({unit.plain, utf16_length(unit.shown)});
  std::vector<ReplyPart> parts;
  for (const auto& [first, last] : cut(pieces, limit)) {
    ReplyPart part{{}, joined(pieces, first, last)};
    if (trim(part.plain).empty()) continue;
    for (std::size_t i = first; i < last; ++i) part.formatted += units[i].shown;
    parts.push_back(std::move(part));
  }
  return parts;
}

void send_ai_reply(const BotApi& bot, std::int64_t chat, std::string_view reply) {
  for (const ReplyPart& part : ai_reply_parts(reply)) {
    BotRefusal refusal;
    if (bot.send_message(chat, part.formatted, ParseMode::MarkdownV2, nullptr, &refusal)) continue;
    if (refusal.status == 0) continue;  // no answer at all: nothing to learn from
    warn_refused(refusal);
    if (refusal.status != 400) continue;
    refusal = {};
    if (!bot.send_message(chat, part.plain, ParseMode::None, nullptr, &refusal) &&
        refusal.status != 0)
      warn_refused(refusal);
  }
}

void show_text_parts(const BotApi& bot, std::int64_t chat, const std::optional<MessageRef>& status,
                     const std::vector<std::string>& parts, const InlineKeyboard& keyboard) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    BotRefusal refusal;
    const bool shown = i == 0 && status
                           ? bot.edit_message_text(*status, parts[i], ParseMode::MarkdownV2,
                                                   last ? keyboard : InlineKeyboard{}, &refusal)
                                 .has_value()
                           : bot.send_message(chat, parts[i], ParseMode::MarkdownV2,
                                              last ? &keyboard : nullptr, &refusal)
                                 .has_value();
    if (!shown && refusal.status != 0) warn_refused(refusal);
  }
}

}  // namespace vk::telegram
