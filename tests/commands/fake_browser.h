// A stand-in for the user's browser: an `xdg-open` on PATH that notes each
// address it is given (one per line) and, when a redirect is set, goes to
// the loopback redirect once it listens, with the consent address's state
// added unless the redirect brings one. The redirect kFollowConsent opens
// the consent page instead and follows where it redirects.
#pragma once

#include <filesystem>
#include <fstream>
#include <string>

namespace vk::testing_support {

inline constexpr const char* kFollowConsent = "<consent>";

inline void write_fake_browser(const std::filesystem::path& bin, const std::filesystem::path& opened_log,
                               const std::string& redirect_query) {
  std::filesystem::create_directories(bin);
  std::ofstream script(bin / "xdg-open");
  script << "#!/bin/bash\nprintf '%s\\n' \"$1\" >> '" << opened_log.string() << "'\n";
  if (!redirect_query.empty()) {
    if (redirect_query == kFollowConsent) {
      script << "loc=$(curl -s -o /dev/null -w '%{redirect_url}' \"$1\")\n"
                "query=\"${loc#*\\?}\"\n";
    } else {
      script << "query='" << redirect_query << "'\n"
                "case \"$query\" in *state=*) ;; *)\n"
                "  state=\"${1#*&state=}\"; [ \"$state\" = \"$1\" ] && state=''\n"
                "  query=\"$query&state=${state%%&*}\";;\n"
                "esac\n";
    }
    script << "for i in $(seq 1 100); do\n"
              "  if exec 3<>/dev/tcp/127.0.0.1/19284; then\n"
              "    printf 'GET /?%s HTTP/1.1\\r\\n\\r\\n' \"$query\" >&3; cat <&3 > /dev/null; exit 0\n"
              "  fi 2>/dev/null\n"
              "  sleep 0.1\n"
              "done\n";
  }
  script.close();
  std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
}

}  // namespace vk::testing_support
