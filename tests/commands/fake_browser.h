// A stand-in for the user's browser: an `xdg-open` on PATH that notes each
// address it is given (one per line) and, when a redirect is set, follows
// the consent page straight to the loopback redirect once it listens.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace vk::testing_support {

inline void write_fake_browser(const std::filesystem::path& bin, const std::filesystem::path& opened_log,
                               const std::string& redirect_query) {
  std::filesystem::create_directories(bin);
  std::ofstream script(bin / "xdg-open");
  script << "#!/bin/bash\nprintf '%s\\n' \"$1\" >> '" << opened_log.string() << "'\n";
  if (!redirect_query.empty()) {
    script << "for i in $(seq 1 100); do\n"
              "  if exec 3<>/dev/tcp/127.0.0.1/19284; then\n"
              "    printf 'GET /?" << redirect_query << " HTTP/1.1\\r\\n\\r\\n' >&3; cat <&3 > /dev/null; exit 0\n"
              "  fi 2>/dev/null\n"
              "  sleep 0.1\n"
              "done\n";
  }
  script.close();
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
}

}  // namespace vk::testing_support
