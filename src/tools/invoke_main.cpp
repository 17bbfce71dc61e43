// veltrimak-invoke COMMAND [JSON-ARGS]: runs one IPC command the way the page
// would, against the same data folder, database and local key as the program,
// and prints the answer as one line. Starts no background work, so it is safe
// beside a running program. Logs go to standard error.
//
// veltrimak-invoke --generate MAX_TOKENS: the whole of standard input is one
// prompt for the AI engine, answered as {"text":…,"tokens":…,"duration_ms":…}
// or as the error text.
//
// Exit codes: 0 the command succeeded, 1 it failed (or the data folder could
// not be opened), 2 the arguments were unusable; every one prints its line.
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
#include "lib/logging.h"
#include "orchestrator/event.h"
#include "platform/xdg/xdg_desktop.h"
#include "rclone/context.h"
#include "startup/core_start.h"

namespace {

constexpr int kUnusableArguments = 2;

// The answer line on standard output; outside text in it stays on one line.
void print_line(std::string_view text) {
  const std::string line = vk::escape_control_chars(text);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

int generate_from_stdin(std::string_view max_tokens_text) {
  std::uint32_t max_tokens = 0;
  const char* end = max_tokens_text.data() + max_tokens_text.size();
  auto [stop, ec] = std::from_chars(max_tokens_text.data(), end, max_tokens);
  if (ec != std::errc() || stop != end) {
    print_line("MAX_TOKENS debe ser un entero sin signo: " + std::string(max_tokens_text));
    return kUnusableArguments;
  }
  std::string prompt{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};

  auto core = vk::start_core(stderr);
  if (!core) {
    print_line(core.error());
    return 1;
  }
  auto engine = vk::start_ai_engine(vk::make_shared_db(std::move(core->db1)));
  auto out = vk::generate(*engine, prompt, {max_tokens, 0.7f, 0.9f});
  if (!out) {
    print_line(out.error());
    return 1;
  }
  const std::string text =
      vk::Json(out->text).dump(-1, ' ', false, vk::Json::error_handler_t::replace);
  print_line(
      fmt::format(R"({{"text":{},"tokens":{},"duration_ms":{}}})", text, out->tokens, out->duration_ms));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  umask(077);
  if (argc == 3 && std::string_view(argv[1]) == "--generate") return generate_from_stdin(argv[2]);
  if (argc < 2 || argc > 3) {
    print_line("uso: veltrimak-invoke COMANDO [ARGUMENTOS-JSON]");
    return kUnusableArguments;
  }
  vk::Json args = vk::Json::object();
  if (argc == 3) {
    args = vk::Json::parse(argv[2], nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      print_line(std::string("Los argumentos deben ser un objeto JSON: ") + argv[2]);
      return kUnusableArguments;
    }
  }

  auto core = vk::start_core(stderr);
  if (!core) {
    print_line(core.error());
    return 1;
  }
  // Nobody reads this channel here: commands that feed the orchestrator only
  // take effect in the running program.
  auto events = std::make_shared<vk::EventChannel>(vk::kEventChannelSlots);
  auto state = vk::build_app_state(core->db_path, events, vk::rclone_context());
  if (!state) {
    print_line(state.error());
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
  print_line(answer ? *answer : answer.error());
  return answer ? 0 : 1;
}
