#include "commands/dispatcher.h"

#include <future>

#include <fmt/format.h>

namespace vk {

void CommandTable::add(std::string name, RunMode mode, CommandFn run) {
  Command command{name, mode, std::move(run)};
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& [name, command] : commands_) out.push_back(name);
  return out;
}

std::string command_not_found_text(std::string_view name) {
  return fmt::format("Command {} not found", name);
}

namespace {

Answer run_guarded(const Command& command, const Json& args, const ManagedObjects& managed) {
  CallContext context{command.name, args, managed};
  try {
    return command.run(context);
  } catch (const std::exception& e) {
    // A body that throws must still answer the page, or its call would hang.
    return fail(fmt::format("Error interno en {}: {}", command.name, e.what()));
  }
}

}  // namespace

bool invoke_handler(const Dispatcher& dispatcher, std::string_view name, Json args,
                    Responder responder) {
  const Command* command = dispatcher.table.find(name);
  if (command == nullptr) return false;
  if (!args.is_object()) args = Json::object();
  if (command->mode == RunMode::Sync || !dispatcher.runtime) {
    responder(run_guarded(*command, args, dispatcher.managed));
    return true;
  }
  // The table and managed objects live as long as the program; the task
  // keeps its own copy of the arguments.
  dispatcher.runtime->spawn([command, &managed = dispatcher.managed, args = std::move(args),
                             responder = std::move(responder)] {
    responder(run_guarded(*command, args, managed));
  });
  return true;
}

Answer invoke_and_wait(const Dispatcher& dispatcher, std::string_view name, Json args) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  bool found = invoke_handler(dispatcher, name, std::move(args),
                              [promise](Answer answer) { promise->set_value(std::move(answer)); });
  if (!found) return fail(command_not_found_text(name));
  return future.get();
}

}  // namespace vk
