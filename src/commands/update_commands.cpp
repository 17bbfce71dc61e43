/*
 * Registers the three update commands, each of which hands the shared database to a desktop update
 * function and turns the result into an answer or an error. Reading the state is registered Sync,
 * while the check and the install are Async.
 */
#include "commands/app_handle.h"
#include "commands/app_state.h"
#include "commands/update_commands.h"
#include "desktop_update/desktop_update.h"

namespace vk {

void register_update_commands(CommandTable& table) {
  table.add("get_desktop_update_state", RunMode::Sync, [](const CallContext& c) -> Answer {
    auto state = c.require<AppState>();
    auto built = with_db(*state->db, [](Database& db) { return build_desktop_update_state(db); });
    if (!built) return fail(built.error());
    return serialize_desktop_update_state(*built);
  });
  table.add("check_desktop_update", RunMode::Async, [](const CallContext& c) -> Answer {
    auto force = c.arg<bool>("force");
    if (!force) return fail(force.error());
    auto checked = check_desktop_update(*c.require<AppState>()->db, *force);
    if (!checked) return fail(checked.error());
    return serialize_desktop_update_state(*checked);
  });
  table.add("install_desktop_update", RunMode::Async, [](const CallContext& c) -> Answer {
    // The handle is optional, hence the null test in the callback; capturing the pointer by value
    // keeps the handle alive as long as the callback.
    auto app = c.find<AppHandle>();
    auto installed = install_desktop_update(*c.require<AppState>()->db, default_install_options(),
                                            [app](int code) {
                                              if (app) app->request_exit(code);
                                            });
    if (!installed) return fail(installed.error());
    return answer_null();
  });
}

}  // namespace vk
