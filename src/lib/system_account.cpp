/*
 * Asks the C library for the user's account entry and the host name, copying the answers into
 * strings.
 */
#include "lib/system_account.h"

#include <limits.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace vk {

SystemAccount system_account() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // ERANGE means the buffer is too small for the entry's strings, so it doubles until they fit.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  if (found == nullptr) return {};
  SystemAccount account;
  // pw_dir points into the local buffer, so the text is copied.
  if (found->pw_dir != nullptr && found->pw_dir[0] != '\0') account.home = found->pw_dir;
  if (found->pw_name != nullptr) account.name = found->pw_name;
  return account;
}

std::string system_host_name() {
  char buffer[HOST_NAME_MAX + 1] = {};
  // The last byte is held back and stays zero, so the name is terminated even if cut short.
  if (gethostname(buffer, sizeof buffer - 1) != 0) return {};
  return buffer;
}

}  // namespace vk
