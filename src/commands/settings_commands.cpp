#include "commands/settings_commands.h"

#include <charconv>

#include <fmt/format.h>

#include "ai_engine/engine.h"
#include "commands/app_state.h"
#include "commands/desktop_services.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "quilm/tokens.h"
#include "storage/settings.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";

std::string stored_or(Database& db, std::string_view key, std::string_view fallback) {
  auto value = get_setting(db, key);
  if (value && *value) return **value;
  return std::string(fallback);
}

bool stored_flag(Database& db, std::string_view key, bool fallback) {
  return stored_or(db, key, fallback ? "true" : "false") == "true";
}

std::uint32_t stored_number(Database& db, std::string_view key, std::uint32_t fallback) {
  return parse_unsigned_setting(stored_or(db, key, std::to_string(fallback))).value_or(fallback);
}

std::string join_ids(const std::vector<std::int64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

// A token the bot would refuse for its form never becomes the stored one, so
// the page never shows as saved a token the bot cannot start with; the
// stored token itself may come back unchanged (one kept from before).
Result<void> check_bot_token(Database& db, const std::string& token) {
  if (!telegram::token_form_refused(token) || stored_or(db, "telegram_bot_token", "") == token)
    return {};
  return fail(std::string(telegram::kMalformedTokenText));
}

// The number as the page sent it: "-3", "2.5", "100000000000".
std::string number_text(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

Result<void> check_setting_ranges(const Json& settings) {
  if (!settings.is_object()) return {};
  for (const SettingRange& range : kSettingRanges) {
    const auto it = settings.find(std::string(range.key));
    if (it == settings.end() || !it->is_number()) continue;  // the reader names what is wrong
    bool inside = false;
    if (it->is_number_unsigned()) {
      const auto n = it->get<std::uint64_t>();
      inside = n >= range.min && n <= range.max;
    } else if (it->is_number_integer()) {
      const auto n = it->get<std::int64_t>();
      inside = n >= std::int64_t{range.min} && n <= std::int64_t{range.max};
    }
    if (!inside)
      return fail(fmt::format("Ajuste fuera de rango: {} = {} (permitido: de {} a {})", range.key,
                              number_text(*it), range.min, range.max));
  }
  return {};
}

std::optional<std::uint32_t> parse_unsigned_setting(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::int64_t> parse_allowed_ids(std::string_view text) {
  std::vector<std::int64_t> ids;
  while (true) {
    const std::size_t comma = text.find(',');
    std::string_view piece = trim_ascii(text.substr(0, comma));
    // One sign at most: from_chars takes a "-" of its own, so after a "+"
    // the digits must follow at once ("+-5" is no number).
    if (piece.starts_with('+')) {
      piece.remove_prefix(1);
      if (piece.starts_with('-')) piece = {};
    }
    std::int64_t id = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), id);
    if (!piece.empty() && ec == std::errc() && end == piece.data() + piece.size()) ids.push_back(id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

AppSettings read_app_settings(Database& db) {
  AppSettings s;
  s.max_workers = stored_number(db, "max_workers", 4);
  s.debounce_ms = stored_number(db, "debounce_ms", 2000);
  s.bandwidth_limit_kbps = stored_number(db, "bandwidth_limit_kbps", 0);
  s.start_with_os = stored_flag(db, "start_with_os", true);
  s.language = stored_or(db, "language", "en");
  s.notification_level = stored_or(db, "notification_level", "errors_only");
  s.ai_require_confirmation = stored_flag(db, "ai_require_confirmation", true);
  s.ai_enabled = stored_flag(db, "ai_enabled", false);
  s.wizard_completed = stored_flag(db, "wizard_completed", false);
  s.config_backup_enabled = stored_flag(db, "config_backup_enabled", true);
  s.telegram_bot_token = stored_or(db, "telegram_bot_token", "");
  s.telegram_allowed_ids = parse_allowed_ids(stored_or(db, "telegram_allowed_ids", ""));
  return s;
}

Result<void> write_app_settings(Database& db, const AppSettings& s) {
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  return set_settings(db, {
                              {"max_workers", std::to_string(s.max_workers)},
                              {"debounce_ms", std::to_string(s.debounce_ms)},
                              {"bandwidth_limit_kbps", std::to_string(s.bandwidth_limit_kbps)},
                              {"start_with_os", flag(s.start_with_os)},
                              {"language", s.language},
                              {"notification_level", s.notification_level},
                              {"ai_require_confirmation", flag(s.ai_require_confirmation)},
                              {"ai_enabled", flag(s.ai_enabled)},
                              {"wizard_completed", flag(s.wizard_completed)},
                              {"config_backup_enabled", flag(s.config_backup_enabled)},
                              {"telegram_bot_token", s.telegram_bot_token},
                              {"telegram_allowed_ids", join_ids(s.telegram_allowed_ids)},
                          });
}

void register_settings_commands(CommandTable& table) {
  table.add("get_settings", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto state = c.require<AppState>();
    AppSettings settings = with_db(*state->db, [](Database& db) { return read_app_settings(db); });
    // The flag the assistant enforces; the key of its own may lag behind it.
    auto engine = c.find<AIEngine>();
    settings.ai_require_confirmation = confirmation_required(engine.get(), *state->db);
    // What is in place, not what was last asked for: the entry is written
    // only by a save, and a failed write leaves the stored value behind.
    if (auto desktop = c.find<DesktopServices>())
      if (auto in_place = desktop->autostart_enabled()) settings.start_with_os = *in_place;
    return serialize_app_settings(settings);
  });

  table.add("save_settings", RunMode::Sync, [](const CallContext& c) -> Answer {
    if (c.args.is_object())
      if (auto sent = c.args.find("settings"); sent != c.args.end())
        if (auto in_range = check_setting_ranges(*sent); !in_range) return fail(in_range.error());
    auto settings = c.arg<AppSettings>("settings");
    if (!settings) return fail(settings.error());
    auto state = c.require<AppState>();
    auto desktop = c.require<DesktopServices>();
    auto token = with_db(*state->db, [&](Database& db) {
      return check_bot_token(db, settings->telegram_bot_token);
    });
    if (!token) return fail(token.error());
    // Nothing that is not the program's own is replaced by its entry: the
    // switch asked on there stores nothing, and the answer says what stands.
    if (settings->start_with_os)
      if (auto place = desktop->autostart_can_be_enabled(); !place)
        return fail(fmt::format("{}: {}", kAutostartRefusedText, place.error()));
    auto saved = with_db(*state->db, [&](Database& db) -> Result<void> {
      if (auto written = write_app_settings(db, *settings); !written) {
        return fail(fmt::format("Error guardando ajustes: {}", written.error()));
      }
      // Only a stored choice is applied: the switch never runs ahead of the table.
      if (auto switched = desktop->set_autostart(settings->start_with_os); switched) {
        log_info(kTarget, "Autostart {} correctamente",
                 settings->start_with_os ? "activado" : "desactivado");
      } else {
        log_warn(kTarget, "Error configurando autostart: {}", switched.error());
      }
      log_info(kTarget, "Configuración guardada correctamente");
      trigger_config_backup(db);
      return {};
    });
    if (!saved) {
      log_error(kTarget, "{}", saved.error());
      return fail(saved.error());
    }
    return answer_null();
  });
}

}  // namespace vk
