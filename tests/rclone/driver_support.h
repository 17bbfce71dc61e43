// The world of the driver's account tests: a data folder in a temp dir (so
// rclone.conf and .config_key live there), Debian's rclone or a script in
// its place, the OAuth client in the environment, and loopback servers for
// Google's token endpoint and the providers' account APIs.
#pragma once

#include "network/fake_http.h"
#include "rclone/context.h"
#include "rclone/paths.h"
#include "rclone/process.h"
#include "rclone/support.h"
#include "rclone/testing.h"

namespace vk::test {

class DriverTest : public testing::Test {
 protected:
  void TearDown() override { set_rclone_program_for_testing({}); }

  std::filesystem::path conf() const { return get_rclone_config_path(); }
  void write_conf(const std::string& text) { write_file(conf(), text); }

  // Debian's rclone on our configuration, for setting up and checking. The
  // configuration goes first, so a "--" among the arguments ends the flags.
  std::string real_rclone(std::vector<std::string> args) {
    args.insert(args.begin(), {"--config", conf().string()});
    auto out = run_process({"rclone", args, {}, std::nullopt});
    EXPECT_TRUE(out.has_value());
    EXPECT_EQ(out->exit_code, 0) << out->stderr;
    return out ? out->stdout : std::string();
  }

  // A script in rclone's place; it finds its folder in $STATE.
  void fake_rclone(const std::string& body) {
    set_rclone_program_for_testing(write_script(home / "fake-rclone", "STATE='" +
                                                                          home.path().string() +
                                                                          "'\n" + body));
  }

  // Debian's rclone for everything but "about", which would go to the
  // provider over the network: it fails at once instead.
  void rclone_without_network() {
    fake_rclone(R"sh(if [ "$1" = about ]; then echo "about: offline" >&2; exit 1; fi
exec rclone "$@"
)sh");
  }

  TempDir home;
  ScopedEnv appdata{"APPDATA", home.path().string()};
  ScopedEnv no_password{"RCLONE_CONFIG_PASS", std::nullopt};
  ScopedEnv client_id{"VELTRIMAK_GOOGLE_CLIENT_ID", "client-id.apps"};
  ScopedEnv client_secret{"VELTRIMAK_GOOGLE_CLIENT_SECRET", "GOCSPX-secret-value"};
  FakeHttpServer google;
  FakeHttpServer api;
  ScopedEnv token_url{"VELTRIMAK_GOOGLE_TOKEN_URL", google.url() + "/token"};
  ScopedEnv drive_url{"VELTRIMAK_DRIVE_API_URL", api.url()};
  ScopedEnv graph_url{"VELTRIMAK_GRAPH_API_URL", api.url()};
  ScopedEnv dropbox_url{"VELTRIMAK_DROPBOX_API_URL", api.url()};
  RcloneContext rclone = rclone_context();  // after the data folder is set
};

}  // namespace vk::test
