// Account settings that would write rclone.conf lines of their own, refused
// by the real command-line driver before rclone ever runs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "invoke_fixture.h"

namespace {

namespace fs = std::filesystem;
using vk::test::InvokeRun;

class InvokeAccountValues : public vk::test::InvokeHome {
 protected:
  void SetUp() override {
    InvokeHome::SetUp();
    // rclone on PATH notes each run, then is Debian's.
    const fs::path bin = captures() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "rclone") << "#!/bin/sh\necho \"$1 $2\" >> '" << calls().string()
                                  << "'\nexec /usr/bin/rclone \"$@\"\n";
    fs::permissions(bin / "rclone", fs::perms::owner_all);
    env_ = "VELTRIMAK_LOG=warn PATH='" + bin.string() + "':\"$PATH\" ";
  }
  fs::path calls() const { return captures() / "calls"; }
  fs::path conf() const { return data() / "rclone.conf"; }
};

TEST_F(InvokeAccountValues, ControlCharactersAndTheTypeKeyAreRefusedBeforeRcloneRuns) {
  struct Case {
    const char* config;  // the "config" argument, as JSON
    const char* refusal;
  };
  const Case cases[] = {
      {R"({"url":"http://h/x\n[evil]\ntype = local\n","vendor":"other"})",
       "Valor de configuración no válido: 'url'"},
      {R"({"url":"http://h/x","type":"local"})", "Valor de configuración no válido: 'type'"},
      {R"({"url":"http://h/x","pass":"clave\rsecreta"})",
       "Valor de configuración no válido: 'pass'"},
      {R"({"url":"http://h/x","user":"a\tb"})", "Valor de configuración no válido: 'user'"},
      {R"({"url":"http://h/x\u0085next"})", "Valor de configuración no válido: 'url'"},
      {R"({"url":"http://h/x","ve\u0001ndor":"other"})",
       R"(Valor de configuración no válido: 've\u{01}ndor')"},
      {R"({"url":"http://h/x","bearer_token\n":"t"})",
       R"(Valor de configuración no válido: 'bearer_token\n')"},
  };
  for (const auto& c : cases) {
    const InvokeRun r = invoke(
        "add_cloud_account '{\"provider\":\"webdav\",\"config\":" + std::string(c.config) + "}'");
    EXPECT_EQ(r.exit_code, 1) << c.config;
    EXPECT_EQ(r.out, std::string(c.refusal) + "\n") << c.config;
  }
  EXPECT_FALSE(fs::exists(calls())) << "rclone ran: " << vk::test::slurp(calls());
  EXPECT_FALSE(fs::exists(conf()));

  // The same account without the line breaks is added as it stands.
  const InvokeRun added = invoke(
      R"(add_cloud_account '{"provider":"webdav","config":{"url":"http://127.0.0.1:9/x","vendor":"other"}}')");
  EXPECT_EQ(added.exit_code, 0) << added.out << added.err;
  // Nothing listens there: the account is kept, and the answer says so.
  const auto saved = nlohmann::json::parse(added.out);
  EXPECT_EQ(saved["answers"], false) << added.out;
  EXPECT_TRUE(saved["remote_name"].get<std::string>().starts_with("webdav_")) << added.out;
  const std::string text = vk::test::slurp(conf());
  EXPECT_NE(text.find("[webdav_"), std::string::npos) << text;
  EXPECT_NE(text.find("url = http://127.0.0.1:9/x"), std::string::npos) << text;
  EXPECT_EQ(text.find("[evil]"), std::string::npos) << text;
  EXPECT_NE(vk::test::slurp(calls()).find("config create"), std::string::npos);
}

}  // namespace
