// Texts longer than Telegram takes and formatting it refuses: cut into
// parts, sent again as plain text, against a fake that refuses what the
// Bot API refuses.
#include <gtest/gtest.h>

#include "crypto/log_capture.h"
#include "inbox/telegram_adapter/bot_fixture.h"
#include "inbox/telegram_adapter/organize.h"
#include "lib/text.h"

namespace vk::telegram {
namespace {

using nlohmann::json;

constexpr std::int64_t kAna = 55;

// Puts back the one line end that a cut removes. It restores the original text when the cuts fell
// on single line ends, not when a line was split or a run of line ends was dropped.
std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\n") + p;
  return out;
}

TEST(MessageParts, CutAtLineEndsElseBetweenCharactersNeverInsideAnEscape) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::vector<std::string> parts;
  };
  // The limit counts UTF-16 units. In "ab\ncd\nef" with limit 5, the first five units are "ab\ncd"
  // and the line end right after them is the cut. In "ab\\.cd" with limit 3, a cut after three
  // would part the backslash from its dot, so the first part stops at "ab". Two emoji need four
  // units, so limit 3 leaves one to a part.
  const std::vector<Case> cases = {
      {"abc\ndef", 100, {"abc\ndef"}},
      {"abc\ndef", 5, {"abc", "def"}},
      {"ab\ncd\nef", 5, {"ab\ncd", "ef"}},  // the last line end in reach
      {"abcdefgh", 3, {"abc", "def", "gh"}},
      {"ab\\.cd", 3, {"ab", "\\.c", "d"}},  // "\." stays whole
      {"ñññ", 2, {"ññ", "ñ"}},              // counted in characters, not bytes
      {"😀😀😀", 3, {"😀", "😀", "😀"}},          // a surrogate pair counts two
      {"a\n\n\nb", 2, {"a", "b"}},          // no part of line ends alone
      {"   \nabc", 3, {"abc"}},             // nor of blanks
  };
  for (const Case& c : cases) EXPECT_EQ(split_message_text(c.text, c.limit), c.parts) << c.text;
}

TEST(MessageParts, AReplyKeepsItsFormattingAndItsPlainTextPartByPart) {
  std::string reply = "<think>\nno se envía\n</think>\n";
  for (int i = 0; i < 60; ++i)
    reply += fmt::format("Línea {} con puntos... y (paréntesis) ✅ 😀\n", i);
  reply += "```\nint x = a.b;\n```\n";
  for (int i = 0; i < 100; ++i) reply += fmt::format("Más texto {}: ¡sí!\n", i);
  // Guards the test itself: a reply within the limit would be one part and the checks on cutting
  // would prove nothing.
  ASSERT_GT(utf16_length(clean_ai_reply(reply)), kMessageLimit);

  const auto parts = ai_reply_parts(reply);
  ASSERT_EQ(parts.size(), 2u);
  std::vector<std::string> formatted, plain;
  // Telegram parses each message by itself, so each part has to be valid MarkdownV2 alone, with no
  // code block left open at its end.
  for (const auto& p : parts) {
    EXPECT_LE(utf16_length(p.formatted), kMessageLimit);
    EXPECT_EQ(test::message_text_refusal(p.formatted, "MarkdownV2"), "");
    formatted.push_back(p.formatted);
    plain.push_back(p.plain);
  }
  // Equal to the whole text on both sides, so nothing was lost or repeated, and the plain parts
  // are cut at line ends like the formatted ones even though escapes make the latter longer.
  EXPECT_EQ(joined(formatted), clean_ai_reply(reply));
  EXPECT_EQ(joined(plain), ai_plain_text(reply));
  EXPECT_EQ(joined(plain).find("no se envía"), std::string::npos);
  EXPECT_TRUE(plain[0].starts_with("Línea 0 con puntos... y (paréntesis)"));

  // Short replies are one part, as clean_ai_reply makes them.
  EXPECT_EQ(ai_reply_parts("hola.").size(), 1u);
  EXPECT_EQ(ai_reply_parts("hola.")[0].formatted, "hola\\.");
  EXPECT_EQ(ai_reply_parts("hola.")[0].plain, "hola.");
  EXPECT_EQ(ai_reply_parts("<think>\nnada\n</think>")[0].formatted, "Respuesta vacía de IA\\.");
}

class LongReplies : public test::BotTest {
 protected:
  // The texts Telegram took, in order, with their parse modes.
  std::vector<std::pair<std::string, std::string>> delivered() {
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& call : api_.calls()) {
      if (call.method != "sendMessage" && call.method != "editMessageText") continue;
      const std::string text = call.params.value("text", ""),
                        mode = call.params.value("parse_mode", "");
      if (test::message_text_refusal(text, mode).empty()) out.emplace_back(text, mode);
    }
    return out;
  }
  // Base members are built before this one, so api_ already exists when its address is read.
  BotApi bot_{test::kBotToken, api_.url()};
};

TEST_F(LongReplies, ARefusedReplyArrivesAsPlainTextAndEachRefusalIsLogged) {
  std::string long_reply;
  // The loop counts bytes and the check below UTF-16 units. The text is plain ASCII, where the two
  // agree.
  for (int i = 0; long_reply.size() < 5000; ++i)
    long_reply += fmt::format("Paso {}: copia los archivos.\n", i);
  ASSERT_GT(utf16_length(long_reply), 5000u - 10);
  struct Case {
    std::string reply;
    std::vector<std::pair<std::string, std::string>> delivered;
    std::vector<std::string> warned;
  };
  // An unclosed code block is refused as MarkdownV2, so the plain text is expected, its backticks
  // kept and its thinking block removed. For long_reply, rfind looks back from index 4095 for the
  // last line end: the first part is what precedes it, the second starts one past it, and the line
  // end itself belongs to neither.
  const std::vector<Case> cases = {
      // Cut off by max_tokens inside a code block.
      {"Aquí tienes:\n```\nrclone copy a b\n",
       {{"Aquí tienes:\n```\nrclone copy a b", ""}},
       {"Can't find end of Pre entity"}},
      {"<think>\nprivado\n</think>\nEjemplo:\n```python\nprint(1)",
       {{"Ejemplo:\n```python\nprint(1)", ""}},
       {"Can't find end of Pre entity"}},
      {long_reply,
       {{clean_ai_reply(long_reply).substr(0, clean_ai_reply(long_reply).rfind('\n', 4095)),
         "MarkdownV2"},
        {clean_ai_reply(long_reply).substr(clean_ai_reply(long_reply).rfind('\n', 4095) + 1),
         "MarkdownV2"}},
       {}},
      {"Todo en orden.", {{"Todo en orden\\.", "MarkdownV2"}}, {}},
  };
  for (const Case& c : cases) {
    // The fake keeps its record across the cases, so what earlier ones delivered is counted here
    // and cut off below. The log capture is new in each round and needs no such step.
    const std::size_t before = delivered().size();
    test::LogCapture log;
    send_ai_reply(bot_, kAna, c.reply);
    const std::string lines = log.text();
    auto got = delivered();
    got.erase(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(got, c.delivered) << c.reply.substr(0, 40);
    std::size_t warnings = 0;
    for (std::size_t at = lines.find("Telegram rechazó un mensaje: "); at != std::string::npos;
         at = lines.find("Telegram rechazó un mensaje: ", at + 1))
      ++warnings;
    // One warning for each refused request, so a reply that was accepted at once must log none.
    EXPECT_EQ(warnings, c.warned.size()) << lines;
    for (const std::string& why : c.warned) {
      EXPECT_NE(
          lines.find("Telegram rechazó un mensaje: Bad Request: can't parse entities: " + why),
          std::string::npos)
          << lines;
      EXPECT_NE(lines.find("WARN"), std::string::npos) << lines;
    }
  }
  // Covers the repeated plain messages too: they have to go to the same chat.
  for (auto& call : api_.calls("sendMessage")) EXPECT_EQ(call.params.at("chat_id"), kAna);
}

TEST_F(LongReplies, ARefusalOtherThanTheFormattingIsLoggedAndNotRepeated) {
  // Given in escaped form, because that is how "Hola." first goes out.
  api_.refused_text = "Hola\\.";  // 403: the user blocked the bot
  test::LogCapture log;
  send_ai_reply(bot_, kAna, "Hola.");
  EXPECT_NE(log.text().find("Telegram rechazó un mensaje: Forbidden: bot was blocked by the user"),
            std::string::npos);
  // A second request would be the plain-text attempt, which cannot help when the refusal is not
  // about formatting.
  EXPECT_EQ(api_.calls("sendMessage").size(), 1u);
}

TEST_F(LongReplies, ALongPlanFillsTheStatusMessageThenNewOnesWithTheButtonsLast) {
  OrganizePlan plan;
  for (int f = 0; f < 80; ++f)
    for (int i = 0; i < 4; ++i) {
      const std::string name = fmt::format("foto_{}_{}.jpg", f, i);
      plan[fmt::format("/home/ana/Fotos/Álbum número {}", f)].push_back(
          {"/inbox/" + name, name, 0.9});
    }
  const std::string text = organize_plan_text(320, plan);
  // Over twice the limit means at least three parts: one for the edit and two or more new
  // messages.
  ASSERT_GT(utf16_length(text), 2 * kMessageLimit);
  const InlineKeyboard keyboard{{callback_button("✅ Ejecutar todo (320 archivos)", "run")}};
  auto status = bot_.send_message(kAna, "📂 Analizando archivos en Inbox...", ParseMode::None);
  ASSERT_TRUE(status.has_value()) << status.error();
  const MessageRef ref{kAna, status->at("message_id").get<std::int64_t>()};

  test::LogCapture log;
  show_text_parts(bot_, kAna, ref, split_message_text(text), keyboard);
  EXPECT_EQ(log.text().find("rechazó"), std::string::npos);
  const auto edits = api_.calls("editMessageText");
  const auto sent = api_.calls("sendMessage");
  ASSERT_EQ(edits.size(), 1u);
  ASSERT_GE(sent.size(), 3u);  // the status, then two parts or more
  EXPECT_EQ(edits[0].params.at("message_id"), ref.message_id);
  EXPECT_TRUE(
      edits[0].params.at("text").get<std::string>().starts_with("📋 *Plan de organización*"));
  // The edited message comes first, so it carries an empty keyboard and the buttons wait for the
  // last part.
  EXPECT_TRUE(edits[0].params.at("reply_markup").at("inline_keyboard").empty());
  std::string all = edits[0].params.at("text");
  // Starts at 1 because sent[0] is the status message that the edit replaced.
  for (std::size_t i = 1; i < sent.size(); ++i) {
    all += "\n" + sent[i].params.at("text").get<std::string>();
    EXPECT_EQ(sent[i].params.at("parse_mode"), "MarkdownV2");
    EXPECT_EQ(sent[i].params.contains("reply_markup"), i + 1 == sent.size());
  }
  EXPECT_EQ(sent.back().params.at("reply_markup").at("inline_keyboard")[0][0].at("callback_data"),
            "run");
  // The status and the new parts make sent.size(), and the edit adds one.
  EXPECT_EQ(delivered().size(), sent.size() + 1);  // every one taken
  // The closing backtick keeps "número 7" from being found inside "número 70", and shows that no
  // cut fell between a folder's name and the end of its code span.
  for (int f = 0; f < 80; ++f)
    EXPECT_NE(all.find(fmt::format("Álbum número {}`", f)), std::string::npos) << f;

  // Without a status message every part is a new message.
  show_text_parts(bot_, kAna, std::nullopt, {"uno", "dos"}, keyboard);
  // Still the single edit from before, so "uno" went out as a new message too.
  EXPECT_EQ(api_.calls("editMessageText").size(), 1u);
  EXPECT_EQ(api_.calls("sendMessage").back().params.at("text"), "dos");
}

}  // namespace
}  // namespace vk::telegram
