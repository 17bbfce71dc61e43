// The bot's slash commands: recognition and the fixed replies.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/text.h"

namespace vk::telegram {

namespace {

// Every client sends /start when a chat with the bot opens: it gets the help.
constexpr std::array<std::pair<std::string_view, BotCommand>, 21> kWords{{
    {"/status", BotCommand::Status},     {"/estado", BotCommand::Status},
    {"/pause", BotCommand::Pause},       {"/pausa", BotCommand::Pause},
    {"/resume", BotCommand::Resume},     {"/reanudar", BotCommand::Resume},
    {"/force", BotCommand::Force},       {"/forzar", BotCommand::Force},
    {"/space", BotCommand::Space},       {"/espacio", BotCommand::Space},
    {"/help", BotCommand::Help},         {"/ayuda", BotCommand::Help},
    {"/explore", BotCommand::Explore},   {"/ls", BotCommand::Explore},
    {"/files", BotCommand::Explore},     {"/archivos", BotCommand::Explore},
    {"/settings", BotCommand::Settings}, {"/config", BotCommand::Settings},
    {"/organize", BotCommand::Organize}, {"/organizar", BotCommand::Organize},
    {"/start", BotCommand::Help},
}};

// This list is written by hand and must be kept in step with kWords. Aliases such as /ls and
// /estado work but are not shown here.
constexpr std::string_view kHelp =
    "🤖 *Veltrimak Bot Commands:*\n\n"
    "/explore — Navegar por archivos locales\n"
    "/organize — Organizar automáticamente el Inbox\n"
    "/settings — Configuración remota\n"
    "/status — Sync status\n"
    "/pause — Pause sync\n"
    "/resume — Resume sync\n"
    "/force — Force sync now\n"
    "/space — Cloud space info\n"
    "/help — This help message\n\n"
    "📎 Send any file to save it to your Inbox.";

constexpr std::string_view kSpaceFailed =
    "💾 No se pudo obtener información del espacio. Verifica que rclone esté configurado.";

// Gigabytes are decimal here, not 2^30 bytes.
constexpr std::uint64_t kGigabyte = 1'000'000'000;

}  // namespace

// The whole trimmed message must equal a known word, in any letter case: " /STATUS " gives Status,
// while "/status now" gives Unknown.
BotCommand parse_bot_command(std::string_view text) {
  const std::string word = unicode_full_lower(trim(text));
  for (const auto& [command_word, command] : kWords)
    if (word == command_word) return command;
  return BotCommand::Unknown;
}

std::string command_reply_text(BotCommand command) {
  switch (command) {
    case BotCommand::Status: return "📊 Sincronización activa. Usa la app para ver detalles completos.";
    case BotCommand::Pause: return "⏸ Sync paused.";
    case BotCommand::Resume: return "▶️ Sync resumed.";
    case BotCommand::Force: return "⚡ Forcing sync now...";
    case BotCommand::Help: return std::string(kHelp);
    case BotCommand::Unknown: return "❌ Comando no reconocido. Usa /help.";
    // Explore, Settings, Organize and Space have no fixed reply; an empty text tells the caller
    // so.
    default: return {};
  }
}

// Adds up the space of all remotes that answer. The failure text appears if the list cannot be
// read, is empty, or no remote answers.
std::string cloud_space_text(BotHost& host) {
  auto remotes = host.space_remotes();
  if (!remotes) return std::string(kSpaceFailed);
  std::uint64_t total = 0, used = 0, free = 0;
  bool answered = false;
  for (const std::string& remote : *remotes) {
    auto space = host.remote_space(remote);
    // One unreachable remote is skipped, so the totals then cover the others alone.
    if (!space) continue;
    answered = true;
    const std::uint64_t t = space->total.value_or(0);
    const std::uint64_t u = space->used.value_or(0);
    total += t;
    used += u;
    // A remote that does not report its free space gets total minus used. The comparison keeps the
    // unsigned subtraction from wrapping when used exceeds total or the total is missing.
    free += space->free ? *space->free : (t > u ? t - u : 0);
  }
  if (!answered) return std::string(kSpaceFailed);
  // Division drops the fraction: a total of 15,000,000,000 with 4,600,000,000 used and no free
  // figure shows 15, 4 and 10 GB, so the parts need not add up to the total.
  return fmt::format("💾 Espacio en la nube:\nTotal: {} GB\nUsado: {} GB\nLibre: {} GB",
                     total / kGigabyte, used / kGigabyte, free / kGigabyte);
}

}  // namespace vk::telegram
