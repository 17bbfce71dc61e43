// The remote-command poller and the processor of one downloaded queue.
#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "lib/logging.h"
#include "lib/time.h"
#include "quilm/drive.h"
#include "quilm/remote_control.h"
#include "quilm/session_manager.h"
#include "quilm/tokens.h"
#include "records/account_link_records.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::quilm::poller";

// False when `stop` came first.
bool pause_for(std::chrono::milliseconds wait, std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  return !wake.wait_for(lock, stop, wait, [] { return false; }) && !stop.stop_requested();
}

// The entries of a queue file as JSON values, whole: the object form
// {"commands":[…]} or the record readers' array form [[…]].
std::optional<Json> queue_entries(std::string_view text) {
  auto parsed = read_record_text<Json>(text);
  if (!parsed) return std::nullopt;
  const Json& queue = *parsed;
  if (queue.is_object()) {
    auto commands = queue.find("commands");
    if (commands != queue.end() && commands->is_array()) return *commands;
  } else if (queue.is_array() && queue.size() == 1 && queue[0].is_array()) {
    return queue[0];
  }
  return std::nullopt;
}

struct LinkHistory {
  std::vector<std::string> own_tokens;
  std::optional<std::int64_t> linked_at;
};

// A forced logout this device's own take-over queued for the other device,
// or one left for an earlier link of this device: not ours to run.
bool meant_for_another_device(const RemoteCommand& command, const LinkHistory& history) {
  if (command.type != "force_logout" || !command.payload) return false;
  auto parsed = read_record_text<Json>(*command.payload);
  if (!parsed || !parsed->is_object()) return false;
  const Json& payload = *parsed;
  auto token = payload.find("new_session_token");
  if (token != payload.end() && token->is_string() &&
      std::ranges::find(history.own_tokens, token->get<std::string>()) != history.own_tokens.end())
    return true;
  auto stamp = payload.find("timestamp");
  if (history.linked_at && stamp != payload.end() && stamp->is_string()) {
    auto when = parse_rfc3339(stamp->get<std::string>());
    if (when && *when < std::chrono::system_clock::time_point(std::chrono::seconds(*history.linked_at)))
      return true;
  }
  return false;
}

Json reply_result(const std::string& text) {
  Json parsed = Json::parse(text, nullptr, false);
  return parsed.is_discarded() ? Json(text) : parsed;
}

std::string compact(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// What the queue must hold after this batch: the file as it is now, less one
// copy of each processed entry, so commands written since our download
// survive. Without a readable file, the entries we chose not to run.
Json remaining_entries(const std::string& access_token, const std::vector<Json>& processed,
                       const Json& kept, std::stop_token stop) {
  auto now = download_appdata_file(access_token, std::string(kCommandQueueFile), std::move(stop));
  std::optional<Json> current = now ? queue_entries(*now) : std::nullopt;
  if (!current) return kept;
  std::vector<Json> left(processed);
  Json remaining = Json::array();
  for (const Json& entry : *current) {
    auto done = std::ranges::find(left, entry);
    if (done != left.end()) {
      left.erase(done);
      continue;
    }
    remaining.push_back(entry);
  }
  return remaining;
}

}  // namespace

void process_remote_commands(const RemoteControl& control, const std::string& access_token,
                             std::string_view queue_text, std::stop_token stop) {
  auto queue = parse_command_queue(queue_text);
  if (!queue) return;
  auto entries = queue_entries(queue_text);
  if (!entries || entries->size() != queue->commands.size()) return;

  const LinkHistory history = with_db(*control.db, [](Database& db) {
    return LinkHistory{own_logout_tokens(db), linked_at(db)};
  });
  std::vector<std::size_t> to_run;
  Json kept = Json::array();
  for (std::size_t i = 0; i < queue->commands.size(); ++i) {
    if (meant_for_another_device(queue->commands[i], history)) {
      kept.push_back((*entries)[i]);
    } else {
      to_run.push_back(i);
    }
  }
  if (to_run.empty()) return;

  Json replies = Json::array();
  std::vector<Json> processed;
  for (std::size_t i : to_run) {
    const RemoteCommand& command = queue->commands[i];
    const std::string result = remote_command_result(control, command.type, command.payload);
    replies.push_back(Json{{"id", command.id}, {"result", reply_result(result)}});
    processed.push_back((*entries)[i]);
  }
  const Json response{{"responses", std::move(replies)},
                      {"timestamp", session_timestamp(std::chrono::system_clock::now())}};
  // Neither outcome is looked at: a lost reply upload still empties the
  // queue, a lost reset runs the batch again next cycle.
  (void)upload_appdata_file(access_token, std::string(kResponseQueueFile), compact(response), stop);
  const Json reset{{"commands", remaining_entries(access_token, processed, kept, stop)}};
  (void)upload_appdata_file(access_token, std::string(kCommandQueueFile), compact(reset), stop);
  log_info(kTarget, "Quilm poller: procesados {} comandos remotos", to_run.size());
}

void run_quilm_poller(const RemoteControl& control, std::stop_token stop, std::chrono::milliseconds interval) {
  while (pause_for(interval, stop)) {
    auto token = poller_access_token(*control.db, stop);
    if (!token) continue;
    auto text = download_appdata_file(*token, std::string(kCommandQueueFile), stop);
    if (!text) continue;
    process_remote_commands(control, *token, *text, stop);
  }
}

void quilm_poller_task(const RemoteControl& control, std::stop_token stop) {
  log_info(kTarget, "Quilm poller iniciado (comandos remotos cada {}s)", kRemotePollInterval.count());
  run_quilm_poller(control, stop);
}

}  // namespace vk
