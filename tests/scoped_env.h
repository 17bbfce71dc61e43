// An environment variable set (or unset) for the life of one object, for
// tests of what the program reads from the environment.
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace vk::test {

// Sets (or, with nullopt, unsets) a variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~ScopedEnv() { set(old_); }
  // Another value (nullopt or nullptr: unset) until the object goes.
  void set(const std::optional<std::string>& value) {
    if (value)
      setenv(name_.c_str(), value->c_str(), 1);
    else
      unsetenv(name_.c_str());
  }
  void set(const char* value) { set(value ? std::optional<std::string>(value) : std::nullopt); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vk::test
