// The Telegram inbox: our own Bot API client, the long-polling dispatcher
// with one sequential worker per chat, access by approved user ids, the
// inline-button data and the store behind the buttons whose actions do not
// fit Telegram's 64 bytes, the intake of received files into the inbox
// folder, the message handler with the bot's text commands, and the frame
// of the button handler with the assistant's confirmation buttons.
//
// The bot token is a secret: every error text of the client passes through
// its redactor before it reaches a log line, the event log or the chat.
#pragma once

#include <atomic>
#include <condition_variable>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai_engine/engine.h"
#include "inbox/telegram_adapter/explorer_session.h"
#include "inbox/telegram_adapter/file_move.h"
#include "lib/owned_thread.h"
#include "lib/result.h"
#include "lib/work_pool.h"
#include "records/json_conventions.h"
#include "records/rclone_answers.h"
#include "storage/db.h"

namespace vk::telegram {

// ---- the Bot API client ------------------------------------------------------

enum class ParseMode { None, MarkdownV2, Markdown };

struct InlineButton {
  std::string text;
  std::string data;  // callback_data, 1 to 64 bytes
};
using InlineKeyboard = std::vector<std::vector<InlineButton>>;

InlineButton callback_button(std::string label, std::string data);

inline constexpr std::chrono::seconds kBotConnectTimeout{5};
// Per read or write: longer than a long poll, and a moving download is never cut.
inline constexpr std::chrono::seconds kBotTransferTimeout{17};
inline constexpr int kPollTimeoutSecs = 10;
// The Bot API takes no larger upload from a bot (50 MB).
inline constexpr std::uint64_t kMaxUploadBytes = 52'428'800;

// VELTRIMAK_TELEGRAM_API_URL, else https://api.telegram.org.
std::string telegram_api_url();

// A token as the Bot API issues them, the only kind that goes into a request
// path: digits, ':', then letters, digits, '_' or '-'.
bool is_bot_token_form(std::string_view token);
// A token the bot refuses for its form: anything but a blank one (which
// starts nothing, and says so) that is not a token's form. Such a token is
// never started with, nor stored.
bool token_form_refused(std::string_view token);
inline constexpr std::string_view kMalformedTokenText = "Token de Telegram no válido";

// The message an edit replaces.
struct MessageRef {
  std::int64_t chat_id = 0;
  std::int64_t message_id = 0;
};

// What the API answered to a request it refused: the HTTP status and its
// description (token masked). Both empty when no answer came; `too_large`
// when the answer was longer than a reply may be and went unread.
struct BotRefusal {
  int status = 0;
  std::string description;
  bool too_large = false;
};

// The client of one bot token. Each call is one HTTP request of its own,
// so calls from several threads never share a connection. Once `stop` is
// signalled every request ends at once and no new one is sent.
class BotApi {
 public:
  BotApi(std::string token, std::string base_url, std::stop_token stop = {});

  // POST {base}/bot{token}/{method} with `params`; the answer's "result".
  // Fails with the API's description for a non-2xx status or "ok": false.
  // `extra_stop` also ends this one request; `refusal`, when given, learns
  // what the API answered to a refusal.
  Result<Json> call(std::string_view method, const Json& params, std::stop_token extra_stop = {},
                    BotRefusal* refusal = nullptr) const;
  // GET {base}/file/bot{token}/{file_path}, streamed into `fd`.
  Result<void> download(std::string_view file_path, int fd) const;

  Result<Json> send_message(std::int64_t chat_id, std::string_view text, ParseMode mode,
                            const InlineKeyboard* keyboard = nullptr,
                            BotRefusal* refusal = nullptr) const;
  // The keyboard replaces the message's; an empty one removes its buttons.
  Result<void> edit_message_text(MessageRef message, std::string_view text, ParseMode mode,
                                 const InlineKeyboard& keyboard,
                                 BotRefusal* refusal = nullptr) const;
  Result<void> edit_reply_markup(MessageRef message, const InlineKeyboard& keyboard) const;
  Result<void> answer_callback_query(std::string_view query_id,
                                     std::optional<std::string_view> text = std::nullopt) const;
  Result<void> send_chat_action(std::int64_t chat_id, std::string_view action) const;
  // Uploads the local file as a document, with no caption, read from the
  // disk as it is sent. A file over kMaxUploadBytes is not sent.
  Result<void> send_document(std::int64_t chat_id, const std::filesystem::path& file) const;
  // The same for the open file `fd`, uploaded under `name`.
  Result<void> send_document(std::int64_t chat_id, int fd, std::string name) const;

  // `text` with every occurrence of the token replaced by "<token>".
  std::string redact(std::string_view text) const;
  const std::string& token() const { return token_; }

 private:
  Result<void> upload_document(std::int64_t chat_id, std::string name, int fd, std::uint64_t size) const;

  std::string token_;
  std::string base_;
  std::stop_token stop_;
};
using BotApiPtr = std::shared_ptr<const BotApi>;

// ---- button data -------------------------------------------------------------

namespace cb {
struct Close {};
struct NavEnterDir { std::uint64_t index = 0; };
struct NavUp {};
struct SetPage { std::uint64_t page = 0; };
struct ToggleSelect { std::uint64_t index = 0; };
struct ClearSelection {};
struct ShowActions {};
struct ActionSendToPhone {};
struct ActionDelete {};
struct ActionConfirmDelete {};
struct ToggleSetting { std::string key; };
struct AdjustSetting { std::string key; std::int32_t delta = 0; };
struct SetSetting { std::string key; std::string value; };
struct CycleBandwidth {};
struct ConfirmPendingAction { std::string id; };
struct CancelPendingAction { std::string id; };
struct ClassifyFile { std::string path; };
struct ConfirmClassify { std::string file_path; std::string destination; };
struct CancelClassify { std::string file_path; };
struct OpenInExplorer { std::string path; };
struct OrganizeBatch { std::string plan; };
struct SelectRoot { std::uint64_t index = 0; };
}  // namespace cb

// The data of every inline button of the bot, in declaration order.
using CallbackAction =
    std::variant<cb::Close, cb::NavEnterDir, cb::NavUp, cb::SetPage, cb::ToggleSelect,
                 cb::ClearSelection, cb::ShowActions, cb::ActionSendToPhone, cb::ActionDelete,
                 cb::ActionConfirmDelete, cb::ToggleSetting, cb::AdjustSetting, cb::SetSetting,
                 cb::CycleBandwidth, cb::ConfirmPendingAction, cb::CancelPendingAction,
                 cb::ClassifyFile, cb::ConfirmClassify, cb::CancelClassify, cb::OpenInExplorer,
                 cb::OrganizeBatch, cb::SelectRoot>;

// Compact JSON: a unit variant as its name in quotes, any other as an object
// of one member named after the variant.
std::string serialize_callback_action(const CallbackAction& action);
// Strict: the whole text is one value (white space around it allowed);
// records in any key order or in array form, a missing or repeated field fails.
Result<CallbackAction> parse_callback_action(std::string_view data);

// The five variants that carry paths or a plan: they never travel as JSON.
bool is_stored_action(const CallbackAction& action);

inline constexpr std::size_t kButtonStoreSize = 1024;
inline constexpr std::string_view kStoredPrefix = "t:";

// Actions kept on our side, each under a random token that the button
// carries as "t:" and 22 URL-safe Base64 characters. The oldest entry goes
// when the store is full; a press does not use its entry up.
class ButtonStore {
 public:
  std::string put(CallbackAction action);
  std::optional<CallbackAction> find(std::string_view data) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, CallbackAction, std::less<>> actions_;
  std::deque<std::string> order_;  // oldest first
};

// The button's data: a stored token for the five path-carrying variants, the
// JSON text for every other.
std::string button_data(ButtonStore& store, const CallbackAction& action);

// ---- access --------------------------------------------------------------------

// The readable ids of `telegram_allowed_ids`, in order, duplicates kept.
std::vector<std::int64_t> parse_allowed_ids(std::string_view text);
bool is_allowed_user(std::string_view allowed_ids, std::int64_t user_id);

struct TelegramAuthRequest {
  std::int64_t user_id = 0;
  std::optional<std::string> username;
  std::string first_name;
};

}  // namespace vk::telegram

namespace vk {
template <>
struct RecordSpec<telegram::TelegramAuthRequest> {
  using R = telegram::TelegramAuthRequest;
  static constexpr std::string_view name = "TelegramAuthRequest";
  static constexpr auto fields = std::tuple{
      field("user_id", &R::user_id),
      field("username", &R::username),
      field("first_name", &R::first_name),
  };
};
}  // namespace vk

namespace vk::telegram {

// Adds `user_id` to the stored list on `db` (the caller holds its lock for
// the whole call). False when it was already there (nothing written).
// Errors: "Error leyendo telegram_allowed_ids: {}", "Error saving telegram user: {}".
Result<bool> add_allowed_user(Database& db, std::int64_t user_id);

// ---- what the bot needs of the program -------------------------------------------

// The application handle as the bot sees it; the command layer provides it.
class BotHost {
 public:
  virtual ~BotHost() = default;
  virtual SharedDbPtr database() = 0;  // connection #2
  virtual AIEnginePtr ai_engine() = 0;  // null when none runs
  // Pushes an event to the page.
  virtual Result<void> emit_event(std::string_view name, std::string payload_json) = 0;
  // The pause and forced sync of the IPC commands, with their log lines.
  virtual void set_sync_paused(bool paused) = 0;
  virtual void force_sync() = 0;
  // The remotes whose space /space adds up: every account that is not disabled.
  virtual Result<std::vector<std::string>> space_remotes() = 0;
  virtual Result<RemoteSpaceInfo> remote_space(const std::string& remote) = 0;
  // Runs the bot's poller as one of the program's loops.
  virtual void start_loop(std::string name, ThreadWork loop) = 0;
  // Start with the desktop session, as the settings' own switch sets it;
  // a program without a desktop session has none.
  virtual Result<void> set_autostart(bool enabled) {
    (void)enabled;
    return fail("sin sesión de escritorio");
  }
};
using BotHostPtr = std::shared_ptr<BotHost>;

// ---- start and dispatch ------------------------------------------------------------

struct TelegramConfig {
  std::string bot_token;  // as stored, untrimmed
  std::filesystem::path inbox_dir;
};

// The map exists from each start so that the handlers share one.
struct ExplorerSessions {
  std::mutex mutex;
  std::map<std::int64_t, ExplorerSession> sessions;
};

// What every handler call receives.
struct BotDependencies {
  BotApiPtr bot;
  Json me;  // the getMe result
  BotHostPtr host;
  std::shared_ptr<const TelegramConfig> config;
  std::shared_ptr<ExplorerSessions> explorer_sessions;
  std::shared_ptr<ButtonStore> buttons;
};

// True while a dispatcher exists in the process.
bool bot_running();

// What the bot is doing, as the page shows it.
enum class BotState {
  Stopped,     // no dispatcher: never started, stopped, or not started (blank token)
  Starting,    // started, the Bot API not answered yet
  Connecting,  // the Bot API could not be reached or failed: asked again after a back-off
  Running,     // getMe answered and the last poll worked
  Refused,     // Telegram refused the token (401): the bot ended and is not tried again
};
struct BotStatus {
  BotState state = BotState::Stopped;
  std::string username;  // the bot's, once getMe answered
  std::string error;     // why it is not connected (token masked)
};
// "stopped", "starting", "connecting", "running", "refused".
std::string_view bot_state_text(BotState state);
BotStatus bot_status();
// The status once the bot has left Starting, or after `limit`.
BotStatus wait_bot_started(std::chrono::milliseconds limit);

// Starts the dispatcher unless the token is blank or not of a token's form,
// or a bot already runs.
void start_bot(BotHostPtr host, TelegramConfig config);

// The console interrupt: polling stops, handler calls under way and queued
// finish, and the bot ends. False when no bot was running.
bool interrupt_telegram_bot();

// The dispatcher's body: webhook removal and getMe (both asked again, with
// the polls' back-off, until the Bot API answers; a refused token ends it),
// then long polling until
// `stop` (the program's exit: queued updates are dropped, and the client of
// `deps` is built on the same token so that no request is made after it) or
// `interrupt` (the console interrupt: queued updates still run).
void run_telegram_dispatcher(BotDependencies deps, std::stop_token stop,
                             std::stop_token interrupt);

inline constexpr std::size_t kChatQueueDepth = 64;
inline constexpr std::chrono::seconds kPollBackoffMax{64};

// One sequential worker per chat (a null chat: one shared worker), each with
// a queue of kChatQueueDepth; `push` waits while the chat's queue is full.
class ChatWorkers {
 public:
  using Handler = std::function<void(const Json& update)>;
  ChatWorkers(Handler handler, unsigned width);
  ~ChatWorkers();
  ChatWorkers(const ChatWorkers&) = delete;
  ChatWorkers& operator=(const ChatWorkers&) = delete;

  // False when `stop` came first; the update is then dropped.
  bool push(std::optional<std::int64_t> chat, Json update, std::stop_token stop);
  // Lets every queued update run (drop = false) or drops those not begun,
  // then waits for the running ones.
  void finish(bool drop);

 private:
  struct Queue {
    std::deque<Json> items;
    bool running = false;
  };
  void drain(std::optional<std::int64_t> chat);

  Handler handler_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::optional<std::int64_t>, Queue> queues_;
  bool dropping_ = false;
  bool finished_ = false;
  std::unique_ptr<WorkPool> pool_;
};

// The chat an update belongs to: a message's chat, a press's message's chat.
std::optional<std::int64_t> update_chat_id(const Json& update);
// Who sent a message or pressed a button.
std::optional<std::int64_t> update_sender_id(const Json& update);

inline constexpr std::chrono::minutes kStrangerWindow{10};
// Windows the gate keeps at most: when a new one finds the table full, the
// expired are swept out and, if that frees nothing, the oldest go.
inline constexpr std::size_t kStrangerWindowsKept = 1024;

// Keeps a sender who is not approved from flooding the bot: the first
// message of such a sender in a window of kStrangerWindow is let through
// (it gets the access reply and raises the access request), as is the
// first press; the sender's further updates in that window are dropped
// before they are queued. Used by the poller alone.
class StrangerGate {
 public:
  enum class Verdict { Pass, Drop, DropAndWarn };
  Verdict admit(std::int64_t sender, bool press, std::chrono::steady_clock::time_point now);
  // Windows kept now, at most kStrangerWindowsKept.
  std::size_t size() const { return windows_.size(); }

 private:
  using Key = std::pair<std::int64_t, bool>;
  struct Window {
    std::chrono::steady_clock::time_point opened;
    bool warned = false;
  };
  std::map<Key, Window> windows_;
};

// ---- handlers ------------------------------------------------------------------------

void handle_message(const BotDependencies& deps, const Json& message);
void handle_callback_query(const BotDependencies& deps, const Json& query);

// ---- intake ----------------------------------------------------------------------------

inline constexpr std::string_view kUnnamedDocument = "documento_recibido";

// The last usable component of a name sent by a client, cut at "/" and "\"
// alike; none for "", "." and "..".
std::optional<std::string> inbox_file_name(std::string_view requested);
// stem + "_" + stamp + ext: "informe.pdf" → "informe_20250314_093015.pdf".
std::string collision_name(std::string_view name, std::string_view stamp);
// Local time as "%Y%m%d_%H%M%S".
std::string local_stamp(std::chrono::system_clock::time_point when);

// Moves the entry `from` of the open folder `from_folder` into the open
// folder `to_folder` as `name` when nothing stands there, else as the first
// free one of the names a received file would get in that folder (the
// collision name with `stamp`, then "…_2", "…_3"); never replaces a file,
// even one that appears meanwhile, also across file systems and on those
// that refuse the no-replace rename (see file_move.h). The name used, or the
// error's text.
Result<std::string> move_without_replacing(int from_folder, const std::string& from, int to_folder,
                                           const std::string& name, std::string_view stamp,
                                           const NoReplaceCalls& calls = system_no_replace_calls());

// Asks getFile for `file_id` and stores the file under a free name in the
// inbox folder; the stored path. A failed download removes its file. `at`
// is the moment of the collision stamp (now when absent).
Result<std::filesystem::path> download_to_inbox(
    const BotApi& bot, std::string_view file_id, std::string_view file_name,
    const TelegramConfig& config,
    std::optional<std::chrono::system_clock::time_point> at = std::nullopt);

// ---- texts -------------------------------------------------------------------------------

// A backslash before each of \ _ * [ ] ( ) ~ ` > # + - = | { } . !
std::string escape_markdown_v2(std::string_view text);
// Inside a MarkdownV2 code span only ` and \ are escaped.
std::string escape_code_span(std::string_view text);
// The legacy Markdown mode: _ * ` [ are escaped.
std::string escape_markdown_legacy(std::string_view text);
// An assistant reply as a MarkdownV2 message: tool calls and thinking lines
// removed, code blocks kept, everything else escaped.
std::string clean_ai_reply(std::string_view reply);
inline constexpr std::string_view kEmptyAiReply = "Respuesta vacía de IA\\.";
// The reply as the user should read it when formatting fails: tool calls
// and thinking lines removed, trimmed, nothing escaped.
std::string ai_plain_text(std::string_view reply);
// One character (or a code fence) of that plain text and what it becomes in
// the MarkdownV2 message; the units of a text make up clean_ai_reply's.
struct ReplyUnit {
  std::string_view plain;
  std::string shown;
};
std::vector<ReplyUnit> ai_reply_units(std::string_view plain);

// ---- long texts ------------------------------------------------------------------------

// Telegram's limit on a message's text, in UTF-16 code units.
inline constexpr std::size_t kMessageLimit = 4096;

// A MarkdownV2 text in parts of at most `limit` UTF-16 code units: each cut
// at a line end (which is dropped) when one lies in reach, else at a
// character boundary, never between a backslash and what it escapes.
// Blank parts are left out.
std::vector<std::string> split_message_text(std::string_view text,
                                            std::size_t limit = kMessageLimit);

// A part of an assistant reply: its MarkdownV2 text, and the plain text it
// comes from, which is what is sent when Telegram refuses the formatting.
struct ReplyPart {
  std::string formatted;
  std::string plain;
};
// The reply as clean_ai_reply makes it, in parts cut as split_message_text
// cuts (the length counted on the formatted text).
std::vector<ReplyPart> ai_reply_parts(std::string_view reply, std::size_t limit = kMessageLimit);

// Sends an assistant reply to `chat` in its parts, in order; a part that
// Telegram refuses with 400 goes once more as its plain text. Every refusal
// is logged at WARN with the API's description.
void send_ai_reply(const BotApi& bot, std::int64_t chat, std::string_view reply);
// MarkdownV2 `parts` as the new text of `status` and then as new messages
// (all of them new messages without a status), the last one carrying
// `keyboard`. Every refusal is logged at WARN.
void show_text_parts(const BotApi& bot, std::int64_t chat, const std::optional<MessageRef>& status,
                     const std::vector<std::string>& parts, const InlineKeyboard& keyboard);

// ---- text commands ------------------------------------------------------------------------

enum class BotCommand { Status, Pause, Resume, Force, Space, Help, Explore, Settings, Organize, Unknown };

BotCommand parse_bot_command(std::string_view text);
// The fixed replies, Status to Help (Space: use `cloud_space_text`).
std::string command_reply_text(BotCommand command);
// "💾 Espacio en la nube: …" summed over the remotes, or the failure text.
std::string cloud_space_text(BotHost& host);

}  // namespace vk::telegram
