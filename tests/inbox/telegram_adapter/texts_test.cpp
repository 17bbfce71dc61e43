/*
 * Checks the bot's wording and its reading of commands: escaping for Telegram's Markdown forms,
 * cleaning of an AI reply before it is sent, recognition of typed commands, fixed replies and the
 * cloud space summary. Most of it is plain functions fed with tables of input and expected output.
 * The space summary alone needs the fixture, whose host is given remotes and their figures by the
 * test. Several cases fix what happens to broken or empty input, where the user still has to get a
 * readable message.
 */
#include <gtest/gtest.h>

#include "inbox/telegram_adapter/bot_fixture.h"

namespace vk::telegram {
namespace {

TEST(MarkdownV2, EscapesItsNineteenCharacters) {
  // Every character of the set gets exactly one backslash, the backslash itself included;
  // otherwise Telegram would refuse the message or read it as formatting.
  EXPECT_EQ(escape_markdown_v2("\\_*[]()~`>#+-=|{}.!"),
            "\\\\\\_\\*\\[\\]\\(\\)\\~\\`\\>\\#\\+\\-\\=\\|\\{\\}\\.\\!");
  EXPECT_EQ(escape_markdown_v2("2+2=4."), "2\\+2\\=4\\.");
  // Text outside the set passes unchanged, including letters of more than one byte.
  EXPECT_EQ(escape_markdown_v2("ñandú @ 100% ?"), "ñandú @ 100% ?");
  // Inside a code span only the backslash and the backtick are special, so "_" and "*" stay bare.
  EXPECT_EQ(escape_code_span("C:\\Users\\`x`_*"), "C:\\\\Users\\\\\\`x\\`_*");
  // The legacy form escapes the opening bracket but not the closing one.
  EXPECT_EQ(escape_markdown_legacy("a_b*c`d[e]f"), "a\\_b\\*c\\`d\\[e]f");
}

TEST(CleanAiReply, Cases) {
  // Everything up to the last closing think tag is dropped, so the second such case leaves only
  // "fin!". A tool call without its end is cut to the end of the text. If nothing remains, a fixed
  // sentence stands in. Inside a fenced block only backslashes and backticks are escaped, and the
  // fences themselves stay.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2+2=4.", "2\\+2\\=4\\."},
      {"C:\\Users\\ana", "C:\\\\Users\\\\ana"},
      {"<think>\nplanning\n</think>\nHecho.", "Hecho\\."},
      {"<think>x</think> respuesta\nsigue\n</think>\nfin!", "fin\\!"},
      {"   \n\t ", "Respuesta vacía de IA\\."},
      {"<think>\nsolo pienso\n</think>", "Respuesta vacía de IA\\."},
      {"Mira:\n```\nmy_var = a*b\\c `q`\n```\nlisto_", "Mira:\n```\nmy_var = a*b\\\\c \\`q\\`\n```\nlisto\\_"},
      {"antes <tool_call>{\"name\":\"x\"}</tool_call> después", "antes  después"},
      {"texto <tool_call>{\"name\":", "texto"},
      {"línea\r\notra", "línea\notra"},
  };
  for (const auto& [reply, sent] : cases) EXPECT_EQ(clean_ai_reply(reply), sent) << reply;
}

// Full lower case: "İ" becomes "i" and a combining dot, so "/fİles" is no /files.
TEST(BotCommands, Recognition) {
  // Case is ignored and surrounding blanks are trimmed, Unicode ones such as U+00A0 and U+3000
  // included. The rest must match whole: a bot name or an argument after the command makes it
  // unknown, and so does an accent, as in "/ÁYUDA".
  const std::vector<std::pair<std::string, BotCommand>> cases = {
      {"/status", BotCommand::Status},      {"/STATUS", BotCommand::Status},
      {"/Estado   ", BotCommand::Status},   {"\u00a0/pausa\u3000", BotCommand::Pause},
      {"/status@viraz_bot", BotCommand::Unknown}, {"/status now", BotCommand::Unknown},
      {"/start", BotCommand::Help},         {"/resume", BotCommand::Resume},
      {"/REANUDAR", BotCommand::Resume},    {"/forzar", BotCommand::Force},
      {"/espacio", BotCommand::Space},      {"/ayuda", BotCommand::Help},
      {"/ls", BotCommand::Explore},         {"/FILES", BotCommand::Explore},
      {"/archivos", BotCommand::Explore},   {"/config", BotCommand::Settings},
      {"/organizar", BotCommand::Organize}, {"/", BotCommand::Unknown},
      {"/ÁYUDA", BotCommand::Unknown},      {"/ESPACIO", BotCommand::Space},
      {"/START", BotCommand::Help},         {"/fİles", BotCommand::Unknown},
      {"/FİLES", BotCommand::Unknown},
  };
  for (const auto& [text, command] : cases) EXPECT_EQ(parse_bot_command(text), command) << text;
}

TEST(BotCommands, FixedReplies) {
  EXPECT_EQ(command_reply_text(BotCommand::Pause), "⏸ Sync paused.");
  EXPECT_EQ(command_reply_text(BotCommand::Resume), "▶️ Sync resumed.");
  EXPECT_EQ(command_reply_text(BotCommand::Force), "⚡ Forcing sync now...");
  EXPECT_EQ(command_reply_text(BotCommand::Status),
            "📊 Sincronización activa. Usa la app para ver detalles completos.");
  EXPECT_EQ(command_reply_text(BotCommand::Help),
            "🤖 *Veltrimak Bot Commands:*\n\n/explore — Navegar por archivos locales\n/organize — "
            "Organizar automáticamente el Inbox\n/settings — Configuración remota\n/status — Sync "
            "status\n/pause — Pause sync\n/resume — Resume sync\n/force — Force sync now\n/space — "
            "Cloud space info\n/help — This help message\n\n📎 Send any file to save it to your Inbox.");
}

class CloudSpace : public test::BotTest {};

TEST_F(CloudSpace, SumsTheAnsweringRemotes) {
  const std::string failed =
      "💾 No se pudo obtener información del espacio. Verifica que rclone esté configurado.";
  // "silent" is listed but has no figures below, so it gives no answer; it is left out without
  // spoiling the sum.
  host_->remotes = std::vector<std::string>{"a", "b", "silent"};
  // With b the totals add up to 4,999,999,999 bytes, shown as 4 GB because the result is cut and
  // not rounded. b states its own free space, which is then used as given.
  host_->spaces["a"] = RemoteSpaceInfo{1'999'999'999, 500'000'000, std::nullopt, std::nullopt};
  host_->spaces["b"] = RemoteSpaceInfo{3'000'000'000, 1'000'000'000, 1'500'000'000, std::nullopt};
  // a: free = total - used = 1.5 GB in bytes; the sum is divided afterwards.
  EXPECT_EQ(cloud_space_text(*host_), "💾 Espacio en la nube:\nTotal: 4 GB\nUsado: 1 GB\nLibre: 2 GB");

  host_->spaces.clear();
  host_->spaces["a"] = RemoteSpaceInfo{100, 300, std::nullopt, std::nullopt};  // never below 0
  // A remote that answers without any figures adds nothing to the sums.
  host_->spaces["b"] = RemoteSpaceInfo{std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(cloud_space_text(*host_), "💾 Espacio en la nube:\nTotal: 0 GB\nUsado: 0 GB\nLibre: 0 GB");

  host_->spaces.clear();
  // No answer from any remote, an empty list of remotes and a failed listing all end in the same
  // message.
  EXPECT_EQ(cloud_space_text(*host_), failed);
  host_->remotes = std::vector<std::string>{};
  EXPECT_EQ(cloud_space_text(*host_), failed);
  host_->remotes = fail("rclone no está");
  EXPECT_EQ(cloud_space_text(*host_), failed);
}

}  // namespace
}  // namespace vk::telegram
