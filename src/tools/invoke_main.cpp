// veltrimak-invoke COMMAND [JSON-ARGS]: runs one IPC command the way the page
// would, against the same data folder, database and local key as the program,
// and prints the answer as one line. Starts no background work, so it is safe
// beside a running program. Logs go to standard error.
//
// veltrimak-invoke --generate MAX_TOKENS: the whole of standard input is one
// prompt for the AI engine, answered as {"text":…,"tokens":…,"duration_ms":…}
// or as the error text.
//
// veltrimak-invoke --stdin: every line of standard input is a command, its
// name optionally followed by a blank and its JSON arguments, run one after
// the other in this one process, so what a command leaves in the managed
// state (a pending action, a started bot) is there for the next line. Each
// answer is one line: "ok " and the compact JSON result, or "err " and the
// error text. Ends with exit code 0 at the end of the input, also while a
// started bot polls (its loop is stopped and waited for). SIGINT is the
// console interrupt of a running bot: its polling stops, the handler calls
// under way finish, and the run reads on; with no bot running it ends the
// run after the command under way, with exit code 130.
//
// veltrimak-invoke --tool NAME [PARAMS-JSON]: runs one assistant tool as the
// assistant's turn would (connection #2, the engine's confirmation setting
// and pending actions) and prints its result as one line of JSON.
//
// veltrimak-invoke --reply TEXT: reads TEXT as a model's reply, finds its
// tool call as the turn does and runs it as --tool does; `null` when the
// reply asks for none.
//
// Events a command pushes to the page print on standard error as
// "event NAME PAYLOAD", in every mode.
//
// Exit codes: 0 the command succeeded, 1 it failed (or the data folder could
// not be opened), 2 the arguments were unusable; every one prints its line.
#include <sys/stat.h>

#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "ai_engine/engine.h"
#include "ai_engine/inference.h"
#include "ai_engine/prompt_builder/prompt_builder.h"
#include "ai_engine/tools/tools.h"
#include "commands/app_handle.h"
#include "commands/registry.h"
#include "commands/telegram_commands.h"
#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/logging.h"
#include "lib/owned_thread.h"
#include "orchestrator/event.h"
#include "platform/xdg/xdg_desktop.h"
#include "rclone/context.h"
#include "rclone/process.h"
#include "startup/core_start.h"
#include "tools/console_input.h"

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

// The window's part for the commands that push events: here each event is a
// line on standard error. There is no window to close.
class StderrHandle final : public vk::AppHandle {
 public:
  void emit_event(std::string_view name, std::string payload_json) override {
    const std::string line =
        vk::escape_control_chars(fmt::format("event {} {}", name, payload_json)) + "\n";
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  }
  void request_exit(int) override {}

 private:
  std::mutex mutex_;
};

// The JSON arguments of one command: an object, or the text saying why not.
vk::Result<vk::Json> parse_args(std::string_view text) {
  vk::Json args = vk::Json::parse(text, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return vk::fail("Los argumentos deben ser un objeto JSON: " + std::string(text));
  }
  return args;
}

// The loops a command starts (a bot's poller), each owned here: at the end
// of the run every one is stopped and waited for, up to a deadline.
class DriverLoops {
 public:
  void add(std::string name, vk::ThreadWork loop) {
    std::lock_guard lock(mutex_);
    std::erase_if(threads_, [](const vk::OwnedThread& t) { return t.finished(); });
    try {
      threads_.emplace_back(std::move(loop));
    } catch (const std::system_error& e) {
      vk::log_error("zadurivud_ivo::tools", "No se pudo lanzar el bucle {}: {}", name, e.what());
    }
  }
  // True when every loop ended in time.
  bool stop(vk::StopClock::time_point deadline) {
    std::vector<vk::OwnedThread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.request_stop();
    bool all = true;
    for (auto& t : threads) all = t.join_until(deadline) && all;
    return all;
  }

 private:
  std::mutex mutex_;
  std::vector<vk::OwnedThread> threads_;
};

// Everything a command reaches, as the program builds it but without its
// background work: connection #2 in AppState, connection #1, the engine
// without its idle task. The channel to the orchestrator has no reader here:
// commands that feed it only take effect in the running program. Async tasks
// keep the dispatcher's address, so it never moves. A loop a command starts
// runs under `loops`.
vk::Result<std::unique_ptr<vk::Dispatcher>> start_driver(std::shared_ptr<DriverLoops> loops = nullptr) {
  auto core = vk::start_core(stderr);
  if (!core) return vk::fail(core.error());
  auto events = std::make_shared<vk::EventChannel>(vk::kEventChannelSlots);
  auto state = vk::build_app_state(core->db_path, events, vk::rclone_context());
  if (!state) return vk::fail(state.error());

  auto driver = std::make_unique<vk::Dispatcher>();
  vk::Dispatcher& dispatcher = *driver;
  dispatcher.runtime = std::make_shared<vk::Runtime>();
  dispatcher.managed.manage(*state);
  vk::SharedDbPtr db1 = vk::make_shared_db(std::move(core->db1));
  dispatcher.managed.manage(db1);
  dispatcher.managed.manage(vk::start_ai_engine(db1));
  dispatcher.managed.manage(vk::make_xdg_desktop_services());
  dispatcher.managed.manage<vk::AppHandle>(std::make_shared<StderrHandle>());
  if (loops) {
    dispatcher.managed.manage(std::make_shared<vk::BackgroundLoops>(vk::BackgroundLoops{
        [loops](std::string name, vk::ThreadWork loop) { loops->add(std::move(name), std::move(loop)); }}));
  }
  vk::register_all_commands(dispatcher.table);
  return driver;
}

// One line of --stdin: "NAME" or "NAME {…}".
vk::Answer run_line(const vk::Dispatcher& dispatcher, std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  const auto blank = line.find(' ');
  const std::string_view name = line.substr(0, blank);
  if (name.empty()) return vk::fail("uso: COMANDO [ARGUMENTOS-JSON]");
  vk::Json args = vk::Json::object();
  if (blank != std::string_view::npos) {
    auto parsed = parse_args(line.substr(blank + 1));
    if (!parsed) return vk::fail(parsed.error());
    args = std::move(*parsed);
  }
  return vk::invoke_and_wait(dispatcher, name, std::move(args));
}

constexpr int kInterruptedExit = 130;

int run_stdin_lines() {
  vk::InterruptWatch interrupts;
  if (!interrupts.usable()) {
    print_line("No se pudo preparar la señal de interrupción");
    return 1;
  }
  auto loops = std::make_shared<DriverLoops>();
  auto driver = start_driver(loops);
  if (!driver) {
    print_line(driver.error());
    return 1;
  }
  interrupts.start();
  vk::LineReader reader(interrupts.wake_fd());
  std::string line;
  while (!interrupts.ended() && reader.next(line)) {
    vk::Answer answer = run_line(**driver, line);
    print_line(answer ? "ok " + *answer : "err " + answer.error());
  }
  const int code = interrupts.ended() ? kInterruptedExit : 0;
  // Every command has answered: a bot still polling is stopped (its client
  // makes no request after that) and waited for, as is the runtime.
  const auto deadline = vk::StopClock::now() + std::chrono::seconds(5);
  const bool loops_ended = loops->stop(deadline);
  if (!loops_ended || !(*driver)->runtime->shut_down(deadline)) {
    // _Exit skips the exit handler that ends the rclone children, and a
    // command still waiting is likely waiting for one.
    vk::refuse_new_children();
    vk::end_running_children(SIGTERM);
    vk::close_event_log();
    std::fflush(nullptr);
    std::_Exit(code);
  }
  return code;
}

// Runs the call on connection #2 under its lock, as the turn does.
void print_tool_result(const vk::Dispatcher& driver, const vk::ToolCall& call) {
  auto state = driver.managed.get<vk::AppState>();
  auto engine = driver.managed.get<vk::AIEngine>();
  bool require_confirmation = true;
  {
    std::shared_lock lock(engine->config->mutex);
    require_confirmation = engine->config->value.require_confirmation;
  }
  vk::ToolResult result = vk::with_db(*state->db, [&](vk::Database& db) {
    return vk::execute_tool(db, call, require_confirmation, *engine->pending_actions);
  });
  print_line(vk::write_compact_value(vk::to_value(result)));
}

int run_tool(std::string_view name, std::string_view params_text) {
  auto params = vk::read_record_text<vk::Json>(params_text);
  if (!params) {
    print_line(params.error());
    return kUnusableArguments;
  }
  auto driver = start_driver();
  if (!driver) {
    print_line(driver.error());
    return 1;
  }
  print_tool_result(**driver, vk::ToolCall{std::string(name), std::move(*params)});
  return 0;
}

int run_reply(std::string_view reply) {
  // Started first, so that the reading's log events go to standard error.
  auto driver = start_driver();
  if (!driver) {
    print_line(driver.error());
    return 1;
  }
  auto call = vk::extract_tool_call(reply);
  if (call)
    print_tool_result(**driver, *call);
  else
    print_line("null");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  umask(077);
  if (argc == 3 && std::string_view(argv[1]) == "--generate") return generate_from_stdin(argv[2]);
  if (argc == 2 && std::string_view(argv[1]) == "--stdin") return run_stdin_lines();
  if ((argc == 3 || argc == 4) && std::string_view(argv[1]) == "--tool")
    return run_tool(argv[2], argc == 4 ? argv[3] : "{}");
  if (argc == 3 && std::string_view(argv[1]) == "--reply") return run_reply(argv[2]);
  if (argc < 2 || argc > 3) {
    print_line("uso: veltrimak-invoke COMANDO [ARGUMENTOS-JSON]");
    return kUnusableArguments;
  }
  vk::Json args = vk::Json::object();
  if (argc == 3) {
    auto parsed = parse_args(argv[2]);
    if (!parsed) {
      print_line(parsed.error());
      return kUnusableArguments;
    }
    args = std::move(*parsed);
  }

  auto driver = start_driver();
  if (!driver) {
    print_line(driver.error());
    return 1;
  }
  vk::Answer answer = vk::invoke_and_wait(**driver, argv[1], std::move(args));
  print_line(answer ? *answer : answer.error());
  return answer ? 0 : 1;
}
