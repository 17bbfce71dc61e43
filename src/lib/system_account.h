// What the system itself says about the machine and the user running the
// program: the host name and the password database's entry. Read afresh on
// every call; the environment plays no part.
#pragma once

#include <string>

namespace vk {

struct SystemAccount {
  std::string home;  // empty when the entry has none
  std::string name;  // the login name; empty when there is no entry
};

// The password database's entry of the real user; empty fields when there is none.
SystemAccount system_account();

// gethostname(); empty when it fails.
std::string system_host_name();

}  // namespace vk
