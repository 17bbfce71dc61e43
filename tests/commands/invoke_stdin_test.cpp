// The command-line driver's line mode: many commands in one process, one
// answer line each, sharing the managed state.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "invoke_fixture.h"
#include "network/fake_http.h"
#include "records/json_conventions.h"
#include "storage/db.h"

namespace {

namespace fs = std::filesystem;
using vk::test::InvokeRun;

// Gives the driver its input lines in two ways. run() writes them to a file beforehand and
// collects the whole output, which suits commands that do not depend on an earlier answer.
// LineSession holds a live child, for a test that must read one answer before it can write the
// next line.
class InvokeStdin : public vk::test::InvokeHome {
 protected:
  void SetUp() override {
    InvokeHome::SetUp();
    env_ = "VELTRIMAK_LOG=warn ";
  }

  InvokeRun run(const std::string& input) {
    const fs::path in = captures() / "in.txt";
    std::ofstream(in, std::ios::binary) << input;
    return invoke("--stdin < '" + in.string() + "'");
  }
};

// Nine lines give nine answers in order, and an error is an answer like the others that leaves the
// exit code at 0. The paused flag goes from true to false between the two status answers. The tab
// inside a command name comes back escaped, the carriage return before a line feed is dropped, and
// an empty line gets the usage text.
TEST_F(InvokeStdin, EachLineGetsOneAnswerAndTheStateCarriesOver) {
  const InvokeRun r =
      run("pause_sync\n"
          "get_app_status\n"
          "no_such_command {}\n"
          "get_settings [1]\n"
          "get_settings {\"a\":\n"
          "\n"
          "no\tsuch\n"
          "resume_sync {}\r\n"
          "get_app_status");  // the last line needs no line feed
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "ok null\n"
            "ok {\"all_synced\":true,\"active_tasks\":0,\"queued_tasks\":0,\"recent_errors\":0,"
            "\"paused\":true,\"online\":true}\n"
            "err Command no_such_command not found\n"
            "err Los argumentos deben ser un objeto JSON: [1]\n"
            "err Los argumentos deben ser un objeto JSON: {\"a\":\n"
            "err uso: COMANDO [ARGUMENTOS-JSON]\n"
            "err Command no\\tsuch not found\n"
            "ok null\n"
            "ok {\"all_synced\":true,\"active_tasks\":0,\"queued_tasks\":0,\"recent_errors\":0,"
            "\"paused\":false,\"online\":true}\n");
}

// Arguments nested 100 000 deep reach the command's reader, which refuses
// them; the run goes on with the next line.
TEST_F(InvokeStdin, ArgumentsNestedTooDeepAreTheCommandsInvalidArguments) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const InvokeRun r =
      run(R"(restore_config_backup {"backup":{"version":1,"created_at":"","google_email":"",)"
          R"("settings":[],"rules":[)" +
          deep +
          R"(],"jbods":[],"cloud_accounts":[]}})"
          "\n"
          "save_sync_rule {\"rule\":" +
          deep +
          "}\n"
          "pause_sync\n");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      vk::test::complete_line(r.out, 1),
      "err invalid args `backup` for command `restore_config_backup`: recursion limit exceeded");
  EXPECT_TRUE(vk::test::complete_line(r.out, 2).value_or("").starts_with(
      "err invalid args `rule` for command `save_sync_rule`: "))
      << r.out;
  EXPECT_EQ(vk::test::complete_line(r.out, 3), "ok null");
}

// Empty input holds no line at all, unlike the empty line above, which is answered.
TEST_F(InvokeStdin, NoInputIsNoAnswer) {
  const InvokeRun r = run("");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
}

// The driver as a child with both ends held: one line in, one answer out.
class LineSession {
 public:
  // `driver` is the shell command that starts it.
  explicit LineSession(const std::string& driver) {
    // The parent writes to in[1] and reads from out[0]. The child closes its copy of in[1], since
    // a write end left open there would keep the driver from seeing the end of its input.
    int in[2], out[2];
    EXPECT_EQ(::pipe(in), 0);
    EXPECT_EQ(::pipe(out), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      // exec puts the driver in the shell's place, so pid_ is the driver's own process.
      const std::string command = "exec " + driver + " --stdin 2>/dev/null";
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = ::fdopen(in[1], "w");
    from_ = ::fdopen(out[0], "r");
  }
  // A test stopped early by an ASSERT still closes the pipes and reaps the child here; after an
  // explicit finish() this does nothing more.
  ~LineSession() { finish(); }

  std::string ask(const std::string& line) {
    std::fputs((line + "\n").c_str(), to_);
    // The stream is buffered: without the flush the driver would still wait for the line while
    // this side waits for the answer.
    std::fflush(to_);
    std::string answer;
    // Blocks until a line feed or the end of the output, with no time limit; a driver that has
    // exited gives an empty or partial answer.
    for (int c; (c = std::fgetc(from_)) != EOF && c != '\n';)
      answer.push_back(static_cast<char>(c));
    return answer;
  }
  int finish() {
    if (pid_ <= 0) return status_;
    // Closing the input is what lets the driver end, so it comes before the blocking waitpid.
    // Setting pid_ to 0 afterwards marks the child as reaped, and a second call returns the stored
    // status.
    std::fclose(to_);
    std::fclose(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = 0;
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_;
  }

 private:
  pid_t pid_ = 0;
  int status_ = -1;
  std::FILE* to_ = nullptr;
  std::FILE* from_ = nullptr;
};

TEST_F(InvokeStdin, AChatProposesADeleteThatOnlyTheConfirmationCarriesOut) {
  const fs::path rule = home_ / "Documentos";
  fs::create_directories(rule);
  std::ofstream(rule / "a.txt") << "keep until confirmed";
  {
    auto db = vk::open_database(data() / "veltrimak.db");
    ASSERT_TRUE(db.has_value()) << db.error();
    ASSERT_TRUE(vk::exec(*db,
                         "INSERT INTO sync_rules (id, name, source_path, targets) VALUES "
                         "('r1', 'docs', '" +
                             rule.string() + "', '[]')"));
  }
  // The provider proposes the deletion first, then answers the tool's result.
  vk::test::FakeHttpServer provider;
  const std::string call =
      vk::Json{{"name", "delete_files"}, {"arguments", {{"paths", (rule / "a.txt").string()}}}}
          .dump();
  provider.on("POST", "/v1/chat/completions",
              [&](const httplib::Request& req, httplib::Response& res) {
                // The body is searched as raw JSON, where the line feed after the role is still a
                // backslash and an n. A tool turn in it marks the second request.
                const bool followup = req.body.find("<|im_start|>tool\\n") != std::string::npos;
                const std::string text = followup ? "Borraré a.txt cuando pulses Confirmar."
                                                  : "<tool_call>" + call + "</tool_call>";
                // The extra braces make choices an array of one object. The token counts, 3 for
                // the proposal and 7 for the follow-up, add up to the 10 expected of the chat.
                res.set_content(vk::Json{{"choices", {{{"message", {{"content", text}}}}}},
                                         {"usage", {{"completion_tokens", followup ? 7 : 3}}}}
                                    .dump(),
                                "application/json");
              });

  // this-> is needed because the new local variable already hides the member function in its own
  // initialiser. It is declared after provider, so the child is ended before the server it talks
  // to goes away.
  LineSession driver(this->driver("VELTRIMAK_OPENAI_API_URL='" + provider.url() + "'"));
  ASSERT_EQ(
      driver.ask(
          R"(save_ai_config {"config":{"provider":"openai","cloud_privacy_acknowledged":true}})"),
      "ok null");
  ASSERT_EQ(driver.ask(R"(save_ai_provider_api_key {"provider":"openai","apiKey":"k"})"),
            "ok null");
  const std::string chat = driver.ask(R"(ai_chat {"message":"borra a.txt"})");
  ASSERT_TRUE(chat.starts_with("ok ")) << chat;
  const vk::Json response = vk::Json::parse(chat.substr(3));
  EXPECT_EQ(response["message"], "Borraré a.txt cuando pulses Confirmar.");
  EXPECT_EQ(response["requires_confirmation"], true);
  EXPECT_EQ(response["affected_files"], vk::Json::array({(rule / "a.txt").string()}));
  EXPECT_EQ(response["file_count"], 1);
  EXPECT_EQ(response["tokens"], 10);
  ASSERT_TRUE(response["pending_action_id"].is_string()) << chat;
  EXPECT_TRUE(fs::exists(rule / "a.txt")) << "nothing happens before the confirmation";

  const std::string id = response["pending_action_id"];
  const std::string confirm = "ai_confirm_action {\"actionId\":\"" + id + "\"}";
  EXPECT_EQ(driver.ask(confirm), "ok {\"action_id\":\"" + id +
                                     "\",\"files_affected\":1,\"message\":\"1 archivo(s) "
                                     "eliminado(s)\",\"success\":true}");
  EXPECT_FALSE(fs::exists(rule / "a.txt"));
  // An action can be confirmed once: the second try no longer finds the id.
  EXPECT_EQ(driver.ask(confirm), "err Acción no encontrada o ya expirada");
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
