/*
 * Speaks WebDriver's JSON over HTTP to a driver on 127.0.0.1. Every command goes through call,
 * which adds the session prefix, unwraps the reply's "value" and turns transport, parse and status
 * errors into a failed Result. start_session has to succeed before the other commands, since they
 * depend on the session id it stores; end_session forgets that id.
 */
#include "platform/gui/webdriver.h"

#include <httplib.h>

#include <fmt/format.h>

namespace vk::gui_test {

using nlohmann::json;

Result<json> WebDriver::call(const std::string& method, const std::string& path, const json& body) {
  httplib::Client client("127.0.0.1", port_);
  // Some commands answer only when their work is done, such as starting the program or running a
  // script, so reading may take far longer than connecting.
  client.set_read_timeout(90, 0);
  client.set_connection_timeout(5, 0);
  // With session "ab", "/url" becomes "/session/ab/url" and the empty path of end_session becomes
  // "/session/ab". Without a session the path is used as given, which is what start_session needs.
  std::string full = session_.empty() ? path : "/session/" + session_ + path;
  httplib::Result res = method == "GET"      ? client.Get(full.c_str())
                        : method == "DELETE" ? client.Delete(full.c_str())
                                             : client.Post(full.c_str(), body.dump(), "application/json");
  if (!res) return fail(fmt::format("{} {}: {}", method, full, httplib::to_string(res.error())));
  json reply = json::parse(res->body, nullptr, false);
  // Only the key has to be there: a script that returns null gives a valid reply whose value is
  // null.
  if (reply.is_discarded() || !reply.contains("value")) {
    return fail(fmt::format("{} {}: {} {}", method, full, res->status, res->body));
  }
  if (res->status != 200) {
    return fail(fmt::format("{} {}: {} {}", method, full, res->status, reply["value"].dump()));
  }
  return reply["value"];
}

Result<void> WebDriver::start_session(const std::string& browser_name, const std::string& binary,
                                      const json& args) {
  json caps = {{"capabilities",
                {{"alwaysMatch",
                  {{"browserName", browser_name},
                   {"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
  auto value = call("POST", "/session", caps);
  if (!value) return fail(value.error());
  session_ = (*value).value("sessionId", "");
  if (session_.empty()) return fail("no sessionId: " + value->dump());
  return {};
}

Result<void> WebDriver::end_session() {
  if (session_.empty()) return {};
  auto value = call("DELETE", "");
  // Cleared before the result is checked, so even after a failed DELETE a second end_session does
  // nothing.
  session_.clear();
  if (!value) return fail(value.error());
  return {};
}

Result<json> WebDriver::execute(const std::string& body, json args) {
  return call("POST", "/execute/sync", {{"script", body}, {"args", std::move(args)}});
}

Result<json> WebDriver::execute_async(const std::string& body, json args) {
  return call("POST", "/execute/async", {{"script", body}, {"args", std::move(args)}});
}

Result<std::string> WebDriver::url() {
  auto value = call("GET", "/url");
  if (!value) return fail(value.error());
  return value->get<std::string>();
}

Result<void> WebDriver::go(const std::string& url) {
  auto value = call("POST", "/url", {{"url", url}});
  if (!value) return fail(value.error());
  return {};
}

Result<std::string> WebDriver::title() {
  auto value = call("GET", "/title");
  if (!value) return fail(value.error());
  return value->get<std::string>();
}

Result<std::size_t> WebDriver::window_count() {
  auto value = call("GET", "/window/handles");
  if (!value) return fail(value.error());
  return value->size();
}

}  // namespace vk::gui_test
