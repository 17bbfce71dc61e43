// veltrimak-invoke COMMAND [JSON-ARGS]: runs one IPC command the way the page
// would, against the same data folder, database and local key as the program,
// and prints the answer as one line. Starts no background work, so it is safe
// beside a running program. Logs go to standard error.
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "ai_engine/engine.h"
#include "commands/registry.h"
#include "orchestrator/event.h"
#include "platform/xdg/xdg_desktop.h"
#include "startup/core_start.h"

int main(int argc, char** argv) {
  umask(077);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "uso: veltrimak-invoke COMANDO [ARGUMENTOS-JSON]\n");
    return 2;
  }
  vk::Json args = vk::Json::object();
  if (argc == 3) {
    args = vk::Json::parse(argv[2], nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      std::fprintf(stderr, "Los argumentos deben ser un objeto JSON: %s\n", argv[2]);
      return 2;
    }
  }

  auto core = vk::start_core(stderr);
  if (!core) {
    std::fprintf(stderr, "%s\n", core.error().c_str());
    return 1;
  }
  // Nobody reads this channel here: commands that feed the orchestrator only
  // take effect in the running program.
  auto events = std::make_shared<vk::EventChannel>(vk::kEventChannelSlots);
  auto state = vk::build_app_state(core->db_path, events);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().c_str());
    return 1;
  }

  vk::Dispatcher dispatcher;
  dispatcher.runtime = std::make_shared<vk::Runtime>();
  dispatcher.managed.manage(*state);
  vk::SharedDbPtr db1 = vk::make_shared_db(std::move(core->db1));
  dispatcher.managed.manage(db1);
  // The engine as the program builds it, without its idle task.
  dispatcher.managed.manage(vk::start_ai_engine(db1));
  dispatcher.managed.manage(vk::make_xdg_desktop_services());
  vk::register_all_commands(dispatcher.table);

  vk::Answer answer = vk::invoke_and_wait(dispatcher, argv[1], std::move(args));
  const std::string& line = answer ? *answer : answer.error();
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return answer ? 0 : 1;
}
