#include "commands/dispatcher.h"

#include <cxxabi.h>

#include <cstdlib>
#include <future>
#include <memory>

#include <fmt/format.h>

#include "lib/logging.h"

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

std::string managed_type_name(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(
      abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // The namespaces say nothing to a reader of the answer; a template's
  // arguments keep theirs.
  const std::size_t scope = name.rfind("::", name.find('<'));
  if (scope != std::string::npos) name.erase(0, scope + 2);
  return name;
}

std::string missing_service_text(std::string_view type) {
  return fmt::format("Servicio no disponible: {}", type);
}

namespace {

Answer run_guarded(const Command& command, const Json& args, const ManagedObjects& managed) {
  CallContext context{command.name, args, managed};
  try {
    return command.run(context);
  } catch (const MissingService& missing) {
    // A start-up that forgot to register something: loud in the log and in
    // the answer, never a body running on a null object.
    log_error("zadurivud_ivo::commands", "{}: {}", command.name, missing_service_text(missing.type));
    return fail(missing_service_text(missing.type));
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
