// The IPC command surface: the table of named commands, the managed objects
// they reach by type, and `invoke_handler`, through which every call from the
// page reaches the core.
//
// A subsystem adds its commands with `CommandTable::add`; the dispatcher
// itself never changes when commands are added.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "lib/result.h"
#include "lib/runtime.h"
#include "records/json_conventions.h"

namespace vk {

// Objects registered once at start-up and found by their type.
class ManagedObjects {
 public:
  template <class T>
  void manage(std::shared_ptr<T> object) {
    objects_[std::type_index(typeid(T))] = std::move(object);
  }
  // nullptr when nothing of that type was registered.
  template <class T>
  std::shared_ptr<T> get() const {
    auto it = objects_.find(std::type_index(typeid(T)));
    if (it == objects_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  std::map<std::type_index, std::shared_ptr<void>> objects_;
};

// "AppState" for vk::AppState: the name a missing object is reported by.
std::string managed_type_name(const std::type_info& type);

// Thrown by CallContext::require when the object was never registered; the
// dispatcher ends the command with missing_service_text instead of letting
// the body run on without it.
struct MissingService {
  std::string type;
};

// "Servicio no disponible: {}".
std::string missing_service_text(std::string_view type);

// A command's answer: compact JSON text on success, the error text otherwise.
using Answer = Result<std::string>;
using Responder = std::function<void(Answer)>;

enum class RunMode { Sync, Async };

// One call as a command body sees it.
struct CallContext {
  std::string_view command;
  const Json& args;
  const ManagedObjects& managed;

  // Decodes the page member `key` as T, with the IPC error texts.
  template <class T>
  Result<T> arg(std::string_view key) const {
    return read_arg<T>(args, key, command);
  }
  // The object the command cannot work without; never null. When nothing of
  // that type was registered the command ends here with
  // "Servicio no disponible: T".
  template <class T>
  std::shared_ptr<T> require() const {
    if (auto object = managed.get<T>()) return object;
    throw MissingService{managed_type_name(typeid(T))};
  }
  // An object that only the full program registers (the queue, the network
  // monitor, the rule runner, the window): nullptr in the command-line driver,
  // where the command does without it.
  template <class T>
  std::shared_ptr<T> find() const {
    return managed.get<T>();
  }
};

using CommandFn = std::function<Answer(const CallContext&)>;

struct Command {
  std::string name;
  RunMode mode = RunMode::Sync;
  CommandFn run;
};

class CommandTable {
 public:
  // A second command of the same name replaces the first.
  void add(std::string name, RunMode mode, CommandFn run);
  const Command* find(std::string_view name) const;
  std::vector<std::string> names() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

struct Dispatcher {
  CommandTable table;
  ManagedObjects managed;
  std::shared_ptr<Runtime> runtime;  // runs the async commands
};

// "Command {} not found": the answer for a name that is not in the table.
std::string command_not_found_text(std::string_view name);

// Runs the call: a sync command on this thread before returning, an async one
// as a task of the runtime. False (and no answer) when the name is unknown.
bool invoke_handler(const Dispatcher& dispatcher, std::string_view name, Json args,
                    Responder responder);

// invoke_handler, waiting for the answer; unknown names answer the
// not-found text. For the command-line driver and tests.
Answer invoke_and_wait(const Dispatcher& dispatcher, std::string_view name, Json args);

// The compact JSON of "nothing".
inline Answer answer_null() { return std::string("null"); }

}  // namespace vk
