// The checks every outside value passes before it becomes an argument of an
// rclone child. rclone reads options anywhere on its command line and takes
// a leading ":" or a "name,key=value:" form as a backend made on the fly, so
// a remote name, a config key or a path from a rule, a backup or the page
// must not be able to turn into either. A refused value runs nothing.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/result.h"

namespace vk {

// A remote name as the program creates and accepts them: a letter, digit or
// "_" first, then letters, digits and "_ . @ + -" or spaces.
Result<void> check_remote_name(std::string_view name);

// "name:" followed by `path` (with "/" separators, as given; a path may hold
// any character since it comes after the colon).
Result<std::string> remote_spec(std::string_view remote_name, std::string_view path);

// A setting name of "config create" (and the backend type word): lower-case
// ASCII letters, digits and "_".
Result<void> check_config_key(std::string_view key);

// A setting given for a new remote. rclone writes each one as a line
// "key = value" of rclone.conf, so a line break (or any control character) in
// either would start a section or a setting of its own, and a key "type"
// would change the remote's backend. Error: "Valor de configuración no
// válido: '{}'" with the key, its control characters escaped as the log
// escapes them.
Result<void> check_config_setting(std::string_view key, std::string_view value);

// The arguments "config", "create", name, type, then each setting as a key
// and its value. A value that starts with "-" would be read as an option, so
// it goes as the one argument "key=value", which rclone reads the same way.
// Every setting passes `check_config_setting` and `check_config_key`. The
// caller adds "--config" and what else it needs.
Result<std::vector<std::string>> config_create_args(
    std::string_view remote_name, std::string_view type,
    const std::vector<std::pair<std::string, std::string>>& settings);

// A file of this machine given to rclone: it must be absolute, so that it
// can be neither an option nor a "remote:path". Nothing else is changed ("\\"
// is an ordinary file-name character here).
Result<std::string> local_path_arg(std::string_view path);

}  // namespace vk
