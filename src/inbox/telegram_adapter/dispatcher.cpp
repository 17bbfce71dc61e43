// The bot's start, its long-polling loop and the per-chat workers.
#include <algorithm>
#include <condition_variable>

#include <fmt/format.h>

#include "inbox/telegram_adapter/handler_support.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "lib/work_pool.h"

namespace vk::telegram {

namespace {

// Chats served side by side; a further chat waits for a free worker.
constexpr unsigned kWorkerThreads = 8;

// Claimed by start_bot and released as the last state change of the bot's loop, so at most one bot
// runs in the process.
std::atomic<bool> g_running{false};
// Guards the pointer below, which start_bot sets, the ending loop clears and
// interrupt_telegram_bot reads from whatever thread calls it.
std::mutex g_interrupt_mutex;
std::shared_ptr<std::stop_source> g_interrupt;  // of the running bot

std::mutex g_status_mutex;
std::condition_variable g_status_changed;
BotStatus g_status;

// The error is replaced on every call, so leaving it out clears the last one. The username stays
// unless one is given: a bot that reconnects keeps its name, and passing "" wipes it.
void set_status(BotState state, std::string error = {}, std::optional<std::string> username = {}) {
  {
    std::lock_guard lock(g_status_mutex);
    g_status.state = state;
    g_status.error = std::move(error);
    if (username) g_status.username = std::move(*username);
  }
  g_status_changed.notify_all();
}

// The Bot API's answer to a token it does not know (or no longer knows).
bool token_refused(const BotRefusal& refusal) { return refusal.status == 401; }

// Runs on a worker, not on the polling thread. An update holding both kinds would be taken as a
// message.
void route_update(const BotDependencies& deps, const Json& update) {
  if (auto it = update.find("message"); it != update.end() && it->is_object()) {
    handle_message(deps, *it);
  } else if (auto q = update.find("callback_query"); q != update.end() && q->is_object()) {
    handle_callback_query(deps, *q);
  } else {
    log_debug(kTarget, "Actualización de Telegram sin manejador, descartada");
  }
}

// A poll that comes back empty sooner than this waits out the rest before
// the next: some proxies answer at once whatever the long-poll timeout.
constexpr std::chrono::seconds kEmptyPollSpacing{1};

// Nobody notifies the condition and its predicate is never true, so the wait ends only when the
// time is up or a stop is requested. The mutex is local because the wait merely needs some lock to
// hold.
void sleep_for(std::chrono::steady_clock::duration duration, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any never;
  std::unique_lock lock(mutex);
  never.wait_for(lock, stop, duration, [] { return false; });
}

std::optional<std::int64_t> sender_of(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  return json_path_i64(item, "from", "id");
}

// Every level is checked for its type, since find on a value that is no object gives nothing
// useful and a non-integer id must not become a queue key.
std::optional<std::int64_t> chat_of(const Json& message) {
  if (!message.is_object()) return std::nullopt;
  auto chat = message.find("chat");
  if (chat == message.end() || !chat->is_object()) return std::nullopt;
  auto id = chat->find("id");
  if (id == chat->end() || !id->is_number_integer()) return std::nullopt;
  return id->get<std::int64_t>();
}

// False when the webhook could not be asked about (no answer yet).
bool remove_webhook(const BotApi& bot, const std::stop_source& polling) {
  auto info = bot.call("getWebhookInfo", Json::object(), polling.get_token());
  if (!info) {
    log_warn(kTarget, "No se pudo consultar el webhook de Telegram: {}", info.error());
    return false;
  }
  // An empty url means no webhook is set. One that is set has to go before polling, because
  // Telegram refuses getUpdates while a webhook is active.
  const std::string url = info->is_object() ? info->value("url", std::string()) : std::string();
  if (url.empty()) return true;
  if (auto deleted = bot.call("deleteWebhook", Json::object(), polling.get_token()); !deleted) {
    log_warn(kTarget, "No se pudo quitar el webhook de Telegram: {}", deleted.error());
  } else {
    log_info(kTarget, "Webhook de Telegram eliminado; se usa sondeo largo");
  }
  return true;
}

// getMe (with the webhook's removal until that could be asked), again after
// each failure with the polls' back-off, until it answers. None when the
// token is refused or polling is stopped first.
std::optional<Json> connect_bot(const BotApi& bot, const std::stop_source& polling) {
  // Turns true once Telegram has answered about the webhook, so later rounds retry getMe alone.
  bool webhook_asked = false;
  std::chrono::seconds backoff{1};
  while (!polling.stop_requested()) {
    if (!webhook_asked) webhook_asked = remove_webhook(bot, polling);
    BotRefusal refusal;
    auto me = bot.call("getMe", Json::object(), polling.get_token(), &refusal);
    if (me) return std::move(*me);
    // A stop also ends the call under way without an answer; leaving here keeps that from being
    // reported as a connection failure.
    if (polling.stop_requested()) break;
    // Trying again cannot help with a refused token, so this ends the start. The Refused status is
    // left for the loop's end to keep.
    if (token_refused(refusal)) {
      log_error(kTarget,
                "El bot de Telegram no pudo arrancar (getMe): {}; Telegram rechaza el token",
                me.error());
      set_status(BotState::Refused, me.error());
      return std::nullopt;
    }
    log_warn(kTarget, "El bot de Telegram no pudo conectar (getMe): {}; nuevo intento en {} s",
             me.error(), backoff.count());
    // Leaving Starting also wakes wait_bot_started, so its caller learns of the trouble without
    // sitting out the whole limit.
    set_status(BotState::Connecting, me.error());
    sleep_for(backoff, polling.get_token());
    // The waits go 1, 2, 4 seconds and so on, up to kPollBackoffMax.
    backoff = std::min(backoff * 2, kPollBackoffMax);
  }
  return std::nullopt;
}

}  // namespace

// The key of the worker queue. A press belongs to the chat of the message its button sits on;
// updates without a readable chat id all share the queue keyed by none.
std::optional<std::int64_t> update_chat_id(const Json& update) {
  if (auto m = update.find("message"); m != update.end()) return chat_of(*m);
  if (auto q = update.find("callback_query"); q != update.end() && q->is_object()) {
    if (auto m = q->find("message"); m != q->end()) return chat_of(*m);
  }
  return std::nullopt;
}

// For a press this is the query's own sender, the person who pressed, and not the author of the
// message under the button.
std::optional<std::int64_t> update_sender_id(const Json& update) {
  if (auto m = update.find("message"); m != update.end()) return sender_of(*m);
  if (auto q = update.find("callback_query"); q != update.end()) return sender_of(*q);
  return std::nullopt;
}

// One window per sender and kind, so messages and presses are counted apart. Three messages inside
// one window give Pass, DropAndWarn and Drop; the first one after the window has run out passes
// again and opens a new window.
StrangerGate::Verdict StrangerGate::admit(std::int64_t sender, bool press,
                                          std::chrono::steady_clock::time_point now) {
  const auto expired = [&](const Window& w) { return now - w.opened >= kStrangerWindow; };
  const Key key{sender, press};
  // Room is made only for a new key, as a known one does not grow the table. Expired windows go
  // first, which often spares those still open.
  if (windows_.size() >= kStrangerWindowsKept && !windows_.contains(key)) {
    std::erase_if(windows_, [&](const auto& e) { return expired(e.second); });
    // Senders enough to fill the table within one window: the oldest make room.
    while (windows_.size() >= kStrangerWindowsKept) {
      windows_.erase(std::min_element(
          windows_.begin(), windows_.end(),
          [](const auto& a, const auto& b) { return a.second.opened < b.second.opened; }));
    }
  }
  // try_emplace leaves an existing window alone, so `fresh` tells a first contact from a repeated
  // one.
  auto [it, fresh] = windows_.try_emplace(key, Window{now, false});
  if (fresh || expired(it->second)) {
    // Starting the window over also clears `warned`, so a sender who keeps on is logged once per
    // window.
    it->second = Window{now, false};
    return Verdict::Pass;
  }
  if (it->second.warned) return Verdict::Drop;
  it->second.warned = true;
  return Verdict::DropAndWarn;
}

// ---- workers ---------------------------------------------------------------------

ChatWorkers::ChatWorkers(Handler handler, unsigned width)
    : handler_(std::move(handler)), pool_(std::make_unique<WorkPool>(width)) {}

// The posted tasks hold `this`, so the pool must be joined before the members are destroyed.
// Updates still waiting are dropped.
ChatWorkers::~ChatWorkers() { finish(true); }

// Waits while the chat already has kChatQueueDepth updates queued, which holds up the caller and
// with it the next poll. False means the update was not queued: a stop came while there was no
// room, or the pool took no more work.
bool ChatWorkers::push(std::optional<std::int64_t> chat, Json update, std::stop_token stop) {
  std::unique_lock lock(mutex_);
  // The worker may end and drop the chat's queue while this waits: look again.
  const auto has_room = [&] {
    auto it = queues_.find(chat);
    return it == queues_.end() || it->second.items.size() < kChatQueueDepth;
  };
  if (!changed_.wait(lock, stop, has_room)) return false;
  Queue& queue = queues_[chat];
  queue.items.push_back(std::move(update));
  // One drain per chat keeps its updates in order. When one is already running it will find the
  // new item; a second would handle the same chat side by side.
  if (!queue.running) {
    queue.running = true;
    if (!pool_->post([this, chat] { drain(chat); })) {
      // No worker will come for this queue, so it is emptied and marked idle, and a later push can
      // try to post again.
      queue.running = false;
      queue.items.clear();
      return false;
    }
  }
  return true;
}

// Works through one chat until its queue is empty. The empty check and the erase happen under one
// lock, so a push either adds to a queue that is still being drained or finds none and starts a
// new drain.
void ChatWorkers::drain(std::optional<std::int64_t> chat) {
  while (true) {
    Json update;
    {
      std::lock_guard lock(mutex_);
      auto it = queues_.find(chat);
      // Dropping affects waiting updates only; the one in the handler is finished first.
      if (dropping_) it->second.items.clear();
      if (it->second.items.empty()) {
        queues_.erase(it);
        changed_.notify_all();
        return;
      }
      update = std::move(it->second.items.front());
      it->second.items.pop_front();
      // A place in the queue is free now, and a push may be waiting for it.
      changed_.notify_all();
    }
    // The handler runs without the lock, so other chats go on meanwhile. An exception costs only
    // this update, and the chat's next one is still handled.
    try {
      handler_(update);
    } catch (const std::exception& e) {
      log_error(kTarget, "Error en el manejador de Telegram: {}", e.what());
    }
  }
}

// With `drop` false every queued update is handled before this returns. A later call can still
// turn dropping on while the first is joining, but only the first call joins.
void ChatWorkers::finish(bool drop) {
  {
    std::lock_guard lock(mutex_);
    if (drop) dropping_ = true;
    if (finished_) return;
    finished_ = true;
  }
  // Joined outside the lock, because each drain needs the mutex to finish.
  pool_->join();
}

// ---- start and polling ---------------------------------------------------------------

bool bot_running() { return g_running.load(); }

std::string_view bot_state_text(BotState state) {
  switch (state) {
    case BotState::Stopped:
      return "stopped";
    case BotState::Starting:
      return "starting";
    case BotState::Connecting:
      return "connecting";
    case BotState::Running:
      return "running";
    case BotState::Refused:
      return "refused";
  }
  // Reached only by a value outside the enumerators.
  return "stopped";
}

BotStatus bot_status() {
  std::lock_guard lock(g_status_mutex);
  return g_status;
}

// Connecting, Refused and Stopped end the wait as well as Running. After the limit the answer may
// still say Starting.
BotStatus wait_bot_started(std::chrono::milliseconds limit) {
  std::unique_lock lock(g_status_mutex);
  g_status_changed.wait_for(lock, limit, [] { return g_status.state != BotState::Starting; });
  return g_status;
}

// Stops the polling only: updates already queued are still handled, unlike at a stop from the
// host. False when no bot is there to interrupt.
bool interrupt_telegram_bot() {
  std::lock_guard lock(g_interrupt_mutex);
  if (!g_interrupt) return false;
  g_interrupt->request_stop();
  return true;
}

void start_bot(BotHostPtr host, TelegramConfig config) {
  if (trim(config.bot_token).empty()) {
    log_warn(kTarget, "Telegram bot token is empty, skipping bot startup.");
    // An unusable token must not overwrite the status of a bot that is already running.
    if (!g_running.load()) set_status(BotState::Stopped, "el token de Telegram está vacío", "");
    return;
  }
  if (!is_bot_token_form(config.bot_token)) {
    log_warn(kTarget, "Token de Telegram no válido; el bot no arranca.");
    if (!g_running.load()) set_status(BotState::Stopped, "token de Telegram no válido", "");
    return;
  }
  // The exchange tests and claims in one step, so of two starts at the same moment just one goes
  // on.
  if (g_running.exchange(true)) {
    log_info(kTarget, "Bot de Telegram ya está corriendo, ignorando start_bot duplicado.");
    return;
  }
  // Set before the loop starts, so a wait_bot_started that follows does not take the previous
  // run's state for this one's.
  set_status(BotState::Starting, {}, "");
  log_info(kTarget, "Iniciando bot de Telegram (cliente propio de la Bot API, sondeo largo)");
  auto interrupt = std::make_shared<std::stop_source>();
  {
    std::lock_guard lock(g_interrupt_mutex);
    g_interrupt = interrupt;
  }
  auto shared_config = std::make_shared<const TelegramConfig>(std::move(config));
  host->start_loop("telegram_poller", [host, shared_config, interrupt](std::stop_token stop) {
    BotDependencies deps;
    // The client gets the host's stop token and not the interrupt, as handlers finishing their
    // queues after an interrupt still have replies to send.
    deps.bot = std::make_shared<BotApi>(shared_config->bot_token, telegram_api_url(), stop);
    deps.host = host;
    deps.config = shared_config;
    deps.explorer_sessions = std::make_shared<ExplorerSessions>();
    deps.buttons = std::make_shared<ButtonStore>();
    run_telegram_dispatcher(std::move(deps), stop, interrupt->get_token());
    {
      std::lock_guard lock(g_interrupt_mutex);
      if (g_interrupt == interrupt) g_interrupt.reset();
    }
    // A refused token stays said until the next start.
    if (bot_status().state != BotState::Refused) set_status(BotState::Stopped);
    // Released last: a new start may go ahead from here on, and its interrupt source and Starting
    // status must not be overwritten by this run's end.
    g_running.store(false);
    log_info(kTarget, "Bot de Telegram detenido.");
  });
}

void run_telegram_dispatcher(BotDependencies deps, std::stop_token stop, std::stop_token interrupt) {
  // Joins both stop signals for the calls and waits below. It is declared before the callbacks
  // that refer to it, so they are destroyed first.
  std::stop_source polling;
  std::stop_callback on_exit(stop, [&polling] { polling.request_stop(); });
  std::stop_callback on_interrupt(interrupt, [&polling] { polling.request_stop(); });
  const BotApi& bot = *deps.bot;

  auto me = connect_bot(bot, polling);
  if (!me) return;
  deps.me = std::move(*me);
  const std::string username =
      deps.me.is_object() ? deps.me.value("username", std::string("?")) : std::string("?");
  log_info(kTarget, "Bot de Telegram conectado como @{}", username);
  set_status(BotState::Running, {}, username);

  // The handler keeps its own copy of `deps`, so `me` has to be filled in before this line.
  ChatWorkers workers([deps](const Json& update) { route_update(deps, update); }, kWorkerThreads);
  // Used by this polling thread alone, which is why it needs no lock.
  StrangerGate strangers;
  std::int64_t offset = 0;
  std::chrono::seconds backoff{1};
  // After a reply too long to read: the offset cannot move past updates never
  // read, so the next poll asks for one update alone, far below the bound.
  bool one_update = false;
  while (!polling.stop_requested()) {
    Json params{{"timeout", kPollTimeoutSecs}, {"allowed_updates", {"message", "callback_query"}}};
    if (offset != 0) params["offset"] = offset;
    if (one_update) params["limit"] = 1;
    const auto asked = std::chrono::steady_clock::now();
    BotRefusal refusal;
    auto updates = bot.call("getUpdates", params, polling.get_token(), &refusal);
    if (polling.stop_requested()) break;
    // Asked again at once, without back-off. If a single update is still too large, the flag is
    // already set and the ordinary failure branch below takes over.
    if (!updates && refusal.too_large && !one_update) {
      log_warn(
          kTarget,
          "Respuesta de Telegram demasiado grande ({}); se piden las actualizaciones de una en una",
          updates.error());
      one_update = true;
      continue;
    }
    if (!updates && token_refused(refusal)) {
      log_error(kTarget, "Telegram rechaza el token del bot: {}; el bot se detiene",
                updates.error());
      set_status(BotState::Refused, updates.error());
      break;
    }
    // An answer that is no list is treated like a failed call, with the same back-off.
    if (!updates || !updates->is_array()) {
      const std::string why = updates ? std::string("respuesta sin lista de actualizaciones") : updates.error();
      log_warn(kTarget, "Error consultando actualizaciones de Telegram: {}; nuevo intento en {} s", why,
               backoff.count());
      set_status(BotState::Connecting, why);
      sleep_for(backoff, polling.get_token());
      backoff = std::min(backoff * 2, kPollBackoffMax);
      continue;
    }
    // A back-off above one second shows that the last poll failed and left the status at
    // Connecting.
    if (backoff > std::chrono::seconds(1)) set_status(BotState::Running);
    backoff = std::chrono::seconds(1);
    one_update = false;
    if (updates->empty()) {
      const auto spent = std::chrono::steady_clock::now() - asked;
      if (spent < kEmptyPollSpacing) sleep_for(kEmptyPollSpacing - spent, polling.get_token());
      continue;
    }
    // Read once for each batch that brings updates, so a changed list counts from the next batch
    // on.
    const std::string allowed = read_allowed_ids(*deps.host);
    for (Json& update : *updates) {
      if (!update.is_object()) continue;
      // The next poll's offset confirms everything before it: after ids 10 and 12 it is 13. It
      // moves before the sender is judged, so dropped updates do not come back.
      if (auto id = update.find("update_id"); id != update.end() && id->is_number_integer())
        offset = std::max(offset, id->get<std::int64_t>() + 1);
      if (const auto sender = update_sender_id(update);
          sender && !is_allowed_user(allowed, *sender)) {
        const auto verdict = strangers.admit(*sender, update.contains("callback_query"),
                                             std::chrono::steady_clock::now());
        if (verdict == StrangerGate::Verdict::DropAndWarn)
          log_warn(kTarget,
                   "Telegram: usuario no autorizado {} insiste; sus mensajes se descartan durante "
                   "{} min",
                   *sender, kStrangerWindow.count());
        if (verdict != StrangerGate::Verdict::Pass) continue;
      }
      // The chat first: the argument that moves the update may be evaluated before it.
      const auto chat = update_chat_id(update);
      // After a failed push the rest of this batch is left alone, and the offset has not moved
      // past it.
      if (!workers.push(chat, std::move(update), polling.get_token())) break;
    }
  }
  // A stop from the host drops what is still queued; after an interrupt or a refused token the
  // queued updates are handled first.
  workers.finish(stop.stop_requested());
}

}  // namespace vk::telegram
