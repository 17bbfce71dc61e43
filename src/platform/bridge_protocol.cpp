#include "platform/bridge_protocol.h"

#include <fmt/format.h>

namespace vk {

namespace {

std::string invalid(std::string_view why) {
  return fmt::format("Mensaje del puente no válido: {}", why);
}

// The arguments are moved out, never copied: a copy would go down the stack
// as deep as the page nested them, before any reader could refuse them.
Result<BridgeRequest> read_invoke(Json& message) {
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail(invalid("falta \"cmd\""));
  BridgeRequest request;
  request.kind = BridgeKind::Invoke;
  request.cmd = cmd->get<std::string>();
  auto args = message.find("args");
  if (args != message.end() && args->is_object()) request.args = std::move(*args);
  return request;
}

}  // namespace

Result<BridgeRequest> parse_bridge_message(Json message) {
  if (!message.is_object()) return fail(invalid("no es un objeto"));
  auto kind = message.find("kind");
  if (kind == message.end() || !kind->is_string()) return fail(invalid("falta \"kind\""));
  const std::string& name = kind->get_ref<const std::string&>();
  if (name == "invoke") return read_invoke(message);
  if (name == "pick_folder") {
    BridgeRequest request;
    request.kind = BridgeKind::PickFolder;
    auto title = message.find("title");
    if (title != message.end() && title->is_string()) request.title = title->get<std::string>();
    return request;
  }
  return fail(invalid(fmt::format("tipo \"{}\" desconocido", name)));
}

Result<BridgeRequest> parse_invoke_body(std::string_view body) {
  Json message = Json::parse(body, nullptr, false);
  if (message.is_discarded()) return fail(invalid("JSON no válido"));
  if (!message.is_object()) return fail(invalid("no es un objeto"));
  return read_invoke(message);
}

std::string reply_value(std::string_view value_json) {
  return fmt::format("{{\"ok\":true,\"value\":{}}}", value_json);
}

std::string reply_error(std::string_view text) {
  Json reply = {{"ok", false}, {"error", text}};
  // Replacement instead of an exception: an error text cut inside a UTF-8
  // sequence must still reach the page.
  return reply.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string reply_for(const Answer& answer) {
  if (!answer) return reply_error(answer.error());
  // Pasted into the reply as it is, so it must be one complete JSON value.
  if (!Json::accept(*answer)) return reply_error("Respuesta del comando no válida (no es JSON)");
  return reply_value(*answer);
}

void invoke_for_page(const Dispatcher& dispatcher, const std::string& cmd, Json args,
                     ReplyFn reply) {
  auto shared = std::make_shared<ReplyFn>(std::move(reply));
  bool found = invoke_handler(dispatcher, cmd, std::move(args),
                              [shared](Answer answer) { (*shared)(reply_for(answer)); });
  if (!found) (*shared)(reply_error(command_not_found_text(cmd)));
}

Result<std::string> event_script(std::string_view name, std::string_view payload_json) {
  Json payload = Json::parse(payload_json, nullptr, false);
  if (payload.is_discarded()) return fail(fmt::format("Evento {}: carga no válida", name));
  auto dump = [](const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  // JSON is a JavaScript expression, so both values go in as literals.
  return fmt::format(
      "window.__veltrimakEmit && window.__veltrimakEmit({}, {});", dump(Json(name)),
      dump(payload));
}

namespace {
constexpr std::string_view kEmbeddedOrigin = "veltrimak://app";
}  // namespace

bool is_embedded_uri(std::string_view uri) {
  if (!uri.starts_with(kEmbeddedOrigin)) return false;
  std::string_view rest = uri.substr(kEmbeddedOrigin.size());
  // "veltrimak://application…" or "veltrimak://app:80" is another origin.
  return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

std::string embedded_uri(std::string_view path) {
  std::string uri(kEmbeddedOrigin);
  if (!path.starts_with('/')) uri += '/';
  uri += path;
  return uri;
}

}  // namespace vk
