// The time limits of rclone's children: a query or configuration run that
// never ends is ended with its process group and fails in its own words with
// "timeout"; within one command a remote that ran out of time is asked no
// more; and rclone's own stall limits end a transfer or a deletion to a
// server that does not answer, as a connection problem.
#include <signal.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "rclone/accounts.h"
#include "rclone/config_commands.h"
#include "rclone/driver_support.h"
#include "rclone/errors.h"
#include "rclone/runner.h"

namespace vk {
namespace {

using namespace std::chrono_literals;
using test::DriverTest;

const std::string kConnectionAdvice = "Problema de conexión. Se reintentará automáticamente.";

template <class T>
std::optional<std::string> error_of(const Result<T>& result) {
  if (result) return std::nullopt;
  return result.error();
}

int count_lines(const std::string& text, const std::string& line) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l == line;
  return n;
}

class TimeLimits : public DriverTest {
 protected:
  // Long enough for a real rclone query on a loaded machine, short for a
  // child that never ends.
  static constexpr std::chrono::milliseconds kQueryLimit{1500};
  void SetUp() override {
    set_rclone_time_limits_for_testing(RcloneTimeLimits{kQueryLimit, 1s, 1s});
  }
  void TearDown() override {
    set_rclone_time_limits_for_testing(std::nullopt);
    DriverTest::TearDown();
  }

  std::string timeout() const { return rclone_timeout_text(kQueryLimit); }
  std::string calls() const { return test::read_file(home / "calls"); }

  // True once every process the stand-in noted in $STATE/pids has ended.
  bool noted_processes_ended() const {
    std::istringstream in(test::read_file(home / "pids"));
    for (std::string pid; in >> pid;)
      if (::kill(std::stoi(pid), 0) == 0) return false;
    return true;
  }
  bool wait_until_ended() const {
    for (int i = 0; i < 100 && !noted_processes_ended(); ++i) std::this_thread::sleep_for(20ms);
    return noted_processes_ended();
  }
};

TEST_F(TimeLimits, QueriesThatNeverEndAreEndedAndSayTimeoutInTheirOwnWords) {
  // Every run would last 30 s, in a grandchild that holds the pipes.
  fake_rclone(R"sh(echo "$1" >> "$STATE/calls"
sleep 30 & echo $! >> "$STATE/pids"
wait
)sh");
  write_conf("[gd]\ntype = drive\n");
  struct Case {
    const char* name;
    std::function<std::optional<std::string>()> run;
    std::string error;
  };
  const Case cases[] = {
      {"listing", [&] { return error_of(list_remotes(rclone)); },
       "Error ejecutando rclone listremotes: " + timeout()},
      {"config dump", [&] { return error_of(config_dump(rclone)); },
       "Error ejecutando rclone config dump: " + timeout()},
      {"obscure", [&] { return error_of(rclone_obscure(rclone, "secreto")); },
       "Error en rclone obscure: " + timeout()},
      {"remote removal", [&] { return error_of(delete_remote(rclone, "gd")); }, timeout()},
      {"drive remote from tokens",
       [&] { return error_of(create_drive_remote_with_tokens(rclone, "gd", "a", "r")); },
       "Error creando remote: " + timeout()},
      {"version probe", [&] { return error_of(check_rclone(rclone)); },
       "Error ejecutando rclone: " + timeout()},
      {"space", [&] { return error_of(get_remote_space(rclone, "gd")); },
       "Error ejecutando rclone about: " + timeout()},
  };
  for (const auto& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    const std::optional<std::string> error = c.run();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
  EXPECT_EQ(calls(), "listremotes\nconfig\nobscure\nconfig\nconfig\nversion\nabout\n");
  EXPECT_TRUE(wait_until_ended()) << "a query's child outlived its limit";
}

TEST_F(TimeLimits, ARemoteThatRanOutOfTimeIsAskedNoMoreWithinOneCommand) {
  // The space query of "dead" never ends; everything else is Debian's rclone.
  fake_rclone(R"sh(echo "$1 $2" >> "$STATE/calls"
if [ "$1" = about ] && [ "$2" = dead: ]; then sleep 30 & echo $! >> "$STATE/pids"; wait; fi
exec rclone "$@"
)sh");
  write_conf("[dead]\ntype = local\n\n[alive]\ntype = local\n");

  const RcloneContext command = rclone.for_one_command();
  EXPECT_EQ(remote_display_host(command, "dead"), "dead");  // asks for its space first
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(error_of(get_remote_space(command, "dead")),
            "Error ejecutando rclone about: " + timeout());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms) << "no second wait";
  EXPECT_TRUE(get_remote_space(command, "alive").has_value());
  EXPECT_TRUE(get_remote_space(command, "alive").has_value());
  EXPECT_EQ(count_lines(calls(), "about dead:"), 1);
  EXPECT_EQ(count_lines(calls(), "about alive:"), 2) << "only a run out of time is remembered";

  // Another command, and the engine's context of every run, ask again.
  EXPECT_FALSE(get_remote_space(rclone.for_one_command(), "dead").has_value());
  EXPECT_FALSE(get_remote_space(rclone, "dead").has_value());
  EXPECT_FALSE(get_remote_space(rclone, "dead").has_value());
  EXPECT_EQ(count_lines(calls(), "about dead:"), 4);
  EXPECT_TRUE(wait_until_ended());
}

// Debian's rclone against a WebDAV server that fails to answer, with the
// stall limits shortened to 1 s: three low-level tries of one attempt.
TEST_F(TimeLimits, TransfersToAServerThatDoesNotAnswerEndAsAConnectionProblem) {
  set_rclone_time_limits_for_testing(RcloneTimeLimits{20s, 1s, 1s});
  test::write_file(home / "f.txt", "contenido");
  const std::string file = (home / "f.txt").string();
  for (auto kind :
       {test::DeadServer::Silent, test::DeadServer::Unreachable, test::DeadServer::Refused}) {
    const test::DeadPort server(kind);
    write_conf("[dav]\ntype = webdav\nurl = " + server.url() + "/dav\nvendor = other\n");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"copyto", file, "dav:Copia/f.txt", "--no-traverse"},
          std::vector<std::string>{"deletefile", "dav:Copia/f.txt"}}) {
      const std::string what = server.url() + " " + args[0];
      const auto start = std::chrono::steady_clock::now();
      auto out = run_rclone(rclone.with_password(), args, "");
      EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << what;
      ASSERT_TRUE(out.has_value()) << what << ": " << out.error();
      EXPECT_FALSE(out->success) << what;
      ASSERT_TRUE(out->error_summary.has_value()) << what;
      const std::string& summary = *out->error_summary;
      const bool names_cause = summary.find("timeout") != std::string::npos ||
                               summary.find("connection refused") != std::string::npos;
      EXPECT_TRUE(names_cause) << what << ": " << summary;
      // The line may also carry this machine's own port of the connection:
      // digits of a status inside it make no status.
      EXPECT_EQ(humanize_rclone_error(summary), kConnectionAdvice) << what << ": " << summary;
    }
  }
}

TEST_F(TimeLimits, SpaceQueryOfAServerThatNeverAnswersEndsAtTheQueryLimit) {
  set_rclone_time_limits_for_testing(RcloneTimeLimits{1500ms, 30s, 60s});
  const test::DeadPort server(test::DeadServer::Silent);
  write_conf("[dav]\ntype = webdav\nurl = " + server.url() + "/dav\nvendor = other\n");
  const auto start = std::chrono::steady_clock::now();
  auto space = get_remote_space(rclone, "dav");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(error_of(space),
            "Error ejecutando rclone about: rclone no terminó en 1.5 s (timeout) "
            "y se detuvo");
  EXPECT_EQ(humanize_rclone_error(space.error()), kConnectionAdvice);
}

}  // namespace
}  // namespace vk
