// veltrimak-invoke COMMAND [JSON-ARGS]: runs one IPC command the way the page
// would, against the same data folder, database and local key as the program,
// and prints the answer as one line. Starts no background work, so it is safe
// beside a running program. Logs go to standard error.
//
// veltrimak-invoke --generate MAX_TOKENS: the whole of standard input is one
// prompt for the AI engine, answered as {"text":…,"tokens":…,"duration_ms":…}
// or as the error text.
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "ai_engine/engine.h"
#include "ai_engine/inference.h"
#include "commands/registry.h"
#include "orchestrator/event.h"
#include "platform/xdg/xdg_desktop.h"
#include "startup/core_start.h"

namespace {

int print_line(const std::string& line, bool ok) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  return ok ? 0 : 1;
}

int generate_from_stdin(std::string_view max_tokens_text) {
  std::uint32_t max_tokens = 0;
  const char* end = max_tokens_text.data() + max_tokens_text.size();
  auto [stop, ec] = std::from_chars(max_tokens_text.data(), end, max_tokens);
  if (ec != std::errc() || stop != end) {
    std::fprintf(stderr, "MAX_TOKENS debe ser un entero sin signo: %.*s\n",
                 static_cast<int>(max_tokens_text.size()), max_tokens_text.data());
    return 2;
  }
  std::string prompt{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};

  auto core = vk::start_core(stderr);
  if (!core) return print_line(core.error(), false);
  auto engine = vk::start_ai_engine(vk::make_shared_db(std::move(core->db1)));
  auto out = vk::generate(*engine, prompt, {max_tokens, 0.7f, 0.9f});
  if (!out) return print_line(out.error(), false);
  const std::string text =
      vk::Json(out->text).dump(-1, ' ', false, vk::Json::error_handler_t::replace);
  return print_line(
      fmt::format(R"({{"text":{},"tokens":{},"duration_ms":{}}})", text, out->tokens, out->duration_ms),
      true);
}

}  // namespace

int main(int argc, char** argv) {
  umask(077);
  if (argc == 3 && std::string_view(argv[1]) == "--generate") return generate_from_stdin(argv[2]);
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr,
                 "uso: veltrimak-invoke COMANDO [ARGUMENTOS-JSON]\n"
                 "     veltrimak-invoke --generate MAX_TOKENS < PROMPT\n");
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
  return print_line(answer ? *answer : answer.error(), answer.has_value());
}
