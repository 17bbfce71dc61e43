#include "commands/telegram_commands.h"

#include <fmt/format.h>

#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/desktop_services.h"
#include "commands/sync_commands.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/app_paths.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "orchestrator/orchestrator.h"
#include "queue/queue.h"
#include "rclone/accounts.h"
#include "storage/settings.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::commands";

// The program as the bot reaches it: the objects the commands were given.
class CommandBotHost final : public telegram::BotHost {
 public:
  explicit CommandBotHost(const CallContext& c)
      : state_(c.require<AppState>()),
        engine_(c.find<AIEngine>()),
        queue_(c.find<TaskQueue>()),
        app_(c.find<AppHandle>()),
        loops_(c.find<BackgroundLoops>()),
        desktop_(c.find<DesktopServices>()) {}

  SharedDbPtr database() override { return state_->db; }
  AIEnginePtr ai_engine() override { return engine_; }

  Result<void> emit_event(std::string_view name, std::string payload_json) override {
    if (!app_) return fail("no hay interfaz que reciba el evento");
    app_->emit_event(name, std::move(payload_json));
    return {};
  }

  void set_sync_paused(bool paused) override { vk::set_sync_paused(*state_, queue_.get(), paused); }
  void force_sync() override { (void)force_sync_rules(*state_); }

  Result<std::vector<std::string>> space_remotes() override {
    auto remotes = list_remotes(state_->rclone);
    if (!remotes) return fail(remotes.error());
    const std::vector<std::string> disabled =
        with_db(*state_->db, [](Database& db) { return read_disabled_remotes(db); });
    std::vector<std::string> names;
    for (const RemoteEntry& remote : *remotes) {
      // A crypt remote wraps another listed remote: its space counts there.
      if (remote.type == "crypt") continue;
      if (std::find(disabled.begin(), disabled.end(), remote.name) != disabled.end()) continue;
      names.push_back(remote.name);
    }
    return names;
  }

  Result<RemoteSpaceInfo> remote_space(const std::string& remote) override {
    return get_remote_space(state_->rclone, remote);
  }

  Result<void> set_autostart(bool enabled) override {
    if (!desktop_) return fail("sin sesión de escritorio");
    return desktop_->set_autostart(enabled);
  }

  void start_loop(std::string name, ThreadWork loop) override {
    if (loops_ && loops_->add) {
      loops_->add(std::move(name), std::move(loop));
    } else if (!spawn_background(std::move(loop))) {
      log_error(kTarget, "No se pudo lanzar el bucle {}", name);
    }
  }

 private:
  std::shared_ptr<AppState> state_;
  AIEnginePtr engine_;
  std::shared_ptr<TaskQueue> queue_;
  std::shared_ptr<AppHandle> app_;
  std::shared_ptr<BackgroundLoops> loops_;
  std::shared_ptr<DesktopServices> desktop_;
};

// How long a start waits for the Bot API's first answer (a connection takes
// at most 5 s, an answer 17 s): past it the page hears "starting" and asks again.
constexpr std::chrono::seconds kStartAnswerWait{20};

// {"error", "state", "username"}: what the bot does, for the page.
std::string status_answer(const telegram::BotStatus& status) {
  Json out{
      {"state", telegram::bot_state_text(status.state)}, {"username", nullptr}, {"error", nullptr}};
  if (!status.username.empty()) out["username"] = status.username;
  if (!status.error.empty()) out["error"] = status.error;
  return out.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Answer start_telegram_bot(const CallContext& c) {
  auto state = c.require<AppState>();
  // A failed read counts as no token; the error is not worth a line.
  const std::string token = with_db(*state->db, [](Database& db) {
    auto stored = get_setting(db, "telegram_bot_token");
    return stored && *stored ? **stored : std::string();
  });
  if (token.empty()) return fail("No hay token de Telegram configurado");
  // A blank token starts nothing (the bot says why); any other must be a
  // token's form before it becomes part of a request path.
  if (telegram::token_form_refused(token)) return fail(std::string(telegram::kMalformedTokenText));
  telegram::start_bot(std::make_shared<CommandBotHost>(c), {token, inbox_dir()});
  const telegram::BotStatus status = telegram::wait_bot_started(kStartAnswerWait);
  switch (status.state) {
    case telegram::BotState::Running:
      log_info(kTarget, "Bot de Telegram iniciado correctamente");
      break;
    case telegram::BotState::Starting:
    case telegram::BotState::Connecting:
      log_warn(kTarget, "Bot de Telegram iniciado, aún sin conexión con Telegram{}",
               status.error.empty() ? std::string() : ": " + status.error);
      break;
    case telegram::BotState::Refused:
    case telegram::BotState::Stopped:
      log_warn(kTarget, "El bot de Telegram no está en marcha{}",
               status.error.empty() ? std::string() : ": " + status.error);
      break;
  }
  return status_answer(status);
}

Answer get_telegram_bot_status(const CallContext&) { return status_answer(telegram::bot_status()); }

Answer approve_telegram_user(const CallContext& c) {
  auto user_id = c.arg<std::int64_t>("userId");
  if (!user_id) return fail(user_id.error());
  auto state = c.require<AppState>();
  // One hold of the lock: the read, the change and the write are one step.
  auto added = with_db(*state->db, [&](Database& db) { return telegram::add_allowed_user(db, *user_id); });
  if (!added) return fail(added.error());
  if (*added) log_info(kTarget, "Usuario de Telegram {} añadido a la whitelist", *user_id);
  return answer_null();
}

}  // namespace

void register_telegram_commands(CommandTable& table) {
  table.add("start_telegram_bot", RunMode::Async, start_telegram_bot);
  table.add("get_telegram_bot_status", RunMode::Sync, get_telegram_bot_status);
  table.add("approve_telegram_user", RunMode::Sync, approve_telegram_user);
}

}  // namespace vk
