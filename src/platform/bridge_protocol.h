// The page ↔ core protocol both bridges speak (the WebKit message handler
// and the test bridge): reading a page message, running it through the
// dispatcher, and the reply and event texts sent back.
//
// A reply is {"ok":true,"value":<JSON>} or {"ok":false,"error":"<text>"}.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "commands/dispatcher.h"
#include "lib/result.h"
#include "records/json_conventions.h"

namespace vk {

enum class BridgeKind { Invoke, PickFolder };

struct BridgeRequest {
  BridgeKind kind = BridgeKind::Invoke;
  std::string cmd;               // Invoke
  Json args = Json::object();    // Invoke; anything but an object reads as {}
  std::string title;             // PickFolder
};

// {kind:"invoke", cmd, args} or {kind:"pick_folder", title}.
Result<BridgeRequest> parse_bridge_message(Json message);
// The test bridge's bodies: {cmd, args} for /ipc/invoke.
Result<BridgeRequest> parse_invoke_body(std::string_view body);

std::string reply_value(std::string_view value_json);
std::string reply_error(std::string_view text);
// A command's answer as a reply; an answer that is not JSON becomes an error.
std::string reply_for(const Answer& answer);

using ReplyFn = std::function<void(std::string reply_json)>;

// Runs `cmd` through `invoke_handler`. `reply` gets the reply text exactly
// once: at once for a sync command or an unknown name, on a pool thread
// for an async command.
void invoke_for_page(const Dispatcher& dispatcher, const std::string& cmd, Json args,
                     ReplyFn reply);

// The script that hands event `name` to the page's `__veltrimakEmit`;
// an error when `payload_json` is not JSON (it is never pasted in unchecked).
Result<std::string> event_script(std::string_view name, std::string_view payload_json);

// The pages of the embedded scheme, veltrimak://app/…: the only ones the
// view shows and the only ones whose messages reach the dispatcher.
bool is_embedded_uri(std::string_view uri);
std::string embedded_uri(std::string_view path);  // "/index.html" → veltrimak://app/index.html

}  // namespace vk
