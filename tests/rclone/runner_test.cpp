/*
 * Runs shell scripts in rclone's place, and the real program where it is installed, to check how a
 * run is started, limited and summed up. The Runner fixture sets the program and limits, calls
 * run_rclone and clears both settings afterwards; Direct builds on it for run_rclone_direct, which
 * adds no options and takes its password from a key file. run_rclone sorts the child's lines into
 * log, progress and error summary. A child that fails or stalls is still a result, with success
 * false; one that cannot start or outlives its own time limit is an error.
 */
#include "rclone/runner.h"

#include <signal.h>

#include <chrono>
#include <set>
#include <thread>

#include "lib/text.h"
#include "rclone/errors.h"
#include "rclone/process.h"
#include "rclone/support.h"
#include "rclone/testing.h"

namespace vk {
namespace {

using test::ScopedEnv;
using test::TempDir;

// A fixed path, not a lookup in PATH; the tests that need the real program skip themselves when
// nothing is there.
const std::filesystem::path kRealRclone = "/usr/bin/rclone";

// Prints its arguments one per line, then what it got as password and stdin.
constexpr const char* kEchoScript = R"sh(for a in "$@"; do printf '%s\n' "$a"; done
printf 'pass=%s\n' "${RCLONE_CONFIG_PASS-unset}"
printf 'stdin=%s\n' "$(readlink /proc/self/fd/0)"
)sh";

// Gives each test a folder of its own for the fake program and the configuration path. The program
// setting takes the place of the "rclone" named in the context.
class Runner : public testing::Test {
 protected:
  // These settings live outside the fixture, so without the reset the next test in this process
  // would run this one's script under its limits.
  void TearDown() override {
    set_rclone_program_for_testing({});
    set_rclone_time_limits_for_testing(std::nullopt);
  }

  // Writes to the same path each time, so a later call replaces the script and a test can change
  // what rclone does between runs. The path is returned for tests that look for it in messages or
  // change its permissions.
  std::filesystem::path fake(const std::string& body) {
    auto path = test::write_script(temp / "fake-rclone", body);
    set_rclone_program_for_testing(path);
    return path;
  }

  // The configuration file need not exist for the fakes, which never open it; tests with the real
  // program write it first.
  Result<RcloneOutput> run(const std::vector<std::string>& args,
                           const std::optional<std::string>& password = std::nullopt,
                           const std::string& bandwidth = "") {
    return run_rclone({"rclone", (temp / "rclone.conf").string(), password}, args, bandwidth);
  }

  TempDir temp;
  // A child inherits the environment, so a password set where the tests are started would
  // otherwise show up where "pass=unset" is expected.
  ScopedEnv no_inherited_password{"RCLONE_CONFIG_PASS", std::nullopt};
};

TEST_F(Runner, AddsStandardOptionsPasswordAndEmptyStdin) {
  fake(kEchoScript);
  const std::string conf = (temp / "rclone.conf").string();
  // The script prints one argument a line, so this fixes the order of the options and also that
  // each value is an argument of its own.
  const std::string standard =
      "--config\n" + conf +
      "\n--stats\n1s\n--progress\n--log-level\nINFO\n"
      "--contimeout\n30s\n--timeout\n60s\n--retries\n1\n--low-level-retries\n3\n";
  struct Case {
    std::optional<std::string> password;
    std::string bandwidth;
    std::string expected_tail;
  };
  // No password and an empty one differ: ${RCLONE_CONFIG_PASS-unset} gives "unset" only when the
  // variable does not exist, so the empty password has to arrive as "pass=". The bandwidth option
  // comes last and is left out when the text is empty.
  const Case cases[] = {
      {std::nullopt, "", standard + "pass=unset\n"},
      {"", "512k", standard + "--bwlimit\n512k\npass=\n"},
      {"clave con espacios", "", standard + "pass=clave con espacios\n"},
  };
  for (const auto& c : cases) {
    auto out = run({"copyto", "/tmp/a b.txt", "dest:x y/z.txt"}, c.password, c.bandwidth);
    ASSERT_TRUE(out.has_value()) << out.error();
    // Paths with spaces arrive in one piece, since no shell stands between. Standard input is
    // /dev/null, so a program that asks a question reads the end of input and does not wait.
    EXPECT_EQ(out->stdout,
              "copyto\n/tmp/a b.txt\ndest:x y/z.txt\n" + c.expected_tail + "stdin=/dev/null\n");
    EXPECT_TRUE(out->success);
    EXPECT_EQ(out->exit_code, 0);
    EXPECT_EQ(out->error_summary, std::nullopt);
  }
}

// What a test may set: the stall limits reach rclone, the query limit never
// cuts a transfer, and a run given a limit of its own is ended with its group.
TEST_F(Runner, TransfersStallLimitsAndARunThatOutlivesItsLimit) {
  // The query limit comes first, then the values for --contimeout and --timeout. The script below
  // sleeps 1 s, five times the query limit, so a transfer held to that limit would not succeed.
  set_rclone_time_limits_for_testing(RcloneTimeLimits{
      std::chrono::milliseconds(200), std::chrono::seconds(7), std::chrono::seconds(9)});
  fake("sleep 1\n" + std::string(kEchoScript));
  auto slow = run({"copyto", "a", "dest:b"});
  ASSERT_TRUE(slow.has_value()) << slow.error();
  EXPECT_TRUE(slow->success) << "a transfer has no limit on its whole length";
  EXPECT_NE(slow->stdout.find("--contimeout\n7s\n--timeout\n9s\n--retries\n1\n"), std::string::npos)
      << slow->stdout;

  // The shell starts a child of its own, notes its id and waits for it, so that the test can tell
  // whether the whole group was ended or just the shell.
  fake("sleep 30 & echo $! > '" + (temp / "pid").string() + "'; wait\n");
  test::LogCapture capture;
  const auto start = std::chrono::steady_clock::now();
  auto stuck = run_rclone({"rclone", (temp / "rclone.conf").string(), std::nullopt},
                          {"config", "delete", "x"}, "", std::chrono::milliseconds(300));
  // Far below the 30 s of the sleep, so the return came from the limit and not from the script's
  // end.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  const std::string log = capture.text();
  // Outliving a time limit is an error without any output, unlike a stall, which the next test
  // gets as a failed run.
  ASSERT_FALSE(stuck.has_value());
  // The limit is written in seconds: 300 ms reads "0.3 s".
  EXPECT_EQ(stuck.error(), "rclone no terminó en 0.3 s (timeout) y se detuvo");
  EXPECT_EQ(stuck.error(), rclone_timeout_text(std::chrono::milliseconds(300)));
  EXPECT_NE(test::line_with(log, "Error rclone: rclone no terminó en 0.3 s"), "") << log;
  const pid_t grandchild = std::stoi(test::read_file(temp / "pid"));
  // Signal 0 sends nothing and only asks whether the process exists. A killed process still counts
  // as existing until its parent has collected it, hence up to 100 tries of 20 ms, about 2 s.
  for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_NE(::kill(grandchild, 0), 0) << "the child's group outlived the limit";
}

// A run whose statistics stand still for the stall limit (here rclone's
// displays, captured: fixtures/progress, of an upload to a server that
// trickles an endless error body, and of two files in flight to one that
// never reads them, one named "Transferred: 9.000 EiB / x") is ended with
// its group, as a failed run whose summary reads as a connection problem.
// A run given a time limit of its own (no transfer) keeps to that limit
// alone.
TEST_F(Runner, ARunWhoseStatisticsStandStillIsEndedAsAConnectionProblem) {
  RcloneTimeLimits limits;
  // Only the stall limit is shortened; the other limits keep their defaults.
  limits.stall = std::chrono::seconds(1);
  set_rclone_time_limits_for_testing(limits);
  for (const char* fixture : {"stalled_upload", "names_held"}) {
    SCOPED_TRACE(fixture);
    const auto display = std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/progress" /
                         (std::string(fixture) + ".stdout");
    // Long enough to outlast the check below, never for good.
    fake("sleep 30 & echo $! > '" + (temp / "pid").string() + "'\nfor i in $(seq 50); do cat '" +
         display.string() + "'; sleep 0.2; done\n");
    test::LogCapture capture;
    const auto start = std::chrono::steady_clock::now();
    auto stalled = run({"copyto", "a", "dest:b"});
    // The script would play for at least 10 s (50 rounds of 0.2 s), so a return within 6 s means
    // that it was cut.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    const std::string log = capture.text();
    // A stall comes back as a result with success false, so callers treat it like any other failed
    // transfer.
    ASSERT_TRUE(stalled.has_value()) << stalled.error();
    EXPECT_FALSE(stalled->success);
    EXPECT_EQ(stalled->error_summary, "rclone no avanzó en 1 s (timeout) y se detuvo");
    EXPECT_EQ(stalled->error_summary, rclone_stall_text(std::chrono::seconds(1)));
    // The summary goes through the same translation as rclone's own errors. Rewording it can lose
    // the message that promises another try.
    EXPECT_EQ(humanize_rclone_error(*stalled->error_summary),
              "Problema de conexión. Se reintentará automáticamente.");
    EXPECT_NE(test::line_with(log, "Error rclone: rclone no avanzó en 1 s"), "") << log;
    const pid_t grandchild = std::stoi(test::read_file(temp / "pid"));
    for (int i = 0; i < 100 && ::kill(grandchild, 0) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_NE(::kill(grandchild, 0), 0) << "the child's group outlived the stall limit";
  }

  // Silent for 2 s, twice the stall limit still in force and well under the 5 s given to this run.
  fake("sleep 2\n");
  auto limited = run_rclone({"rclone", (temp / "rclone.conf").string(), std::nullopt},
                            {"config", "delete", "x"}, "", std::chrono::milliseconds(5000));
  ASSERT_TRUE(limited.has_value()) << limited.error();
  EXPECT_TRUE(limited->success) << "a run with a time limit has no stall limit";
}

// Runs that move are never cut, however long they take: rclone's displays
// of a copy that only checks unchanged files and of uploads under a
// bandwidth limit (captured: fixtures/progress), one of them with a file
// named "Transferred: 9.000 EiB / x" in flight, played at a pace that
// outlasts the stall limit several times over.
TEST_F(Runner, ARunThatKeepsMovingIsNeverCut) {
  RcloneTimeLimits limits;
  limits.stall = std::chrono::seconds(2);
  set_rclone_time_limits_for_testing(limits);
  const auto fixtures = std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/progress";
  // Each at a pace that shows it moving well within the limit.
  for (const auto& [fixture, pace] :
       {std::pair{"checks_only", "0.3"}, std::pair{"limited_upload", "0.1"},
        std::pair{"names_limited", "0.1"}}) {
    SCOPED_TRACE(fixture);
    // IFS= and -r keep spaces and backslashes of the captured lines as they are. The sleep after
    // each line spreads the display over time.
    fake("while IFS= read -r line; do printf '%s\n' \"$line\"; sleep " + std::string(pace) +
         "; done < '" + (fixtures / (std::string(fixture) + ".stdout")).string() + "'\n");
    const auto start = std::chrono::steady_clock::now();
    // By the rule of stall_limit_for, 16k leaves the limit alone: a byte step of 2 takes about
    // 0.12 ms at 16 KiB/s, far less than half of the 2 s.
    auto moving = run({"copy", "a", "dest:b"}, std::nullopt, "16k");
    ASSERT_TRUE(moving.has_value()) << moving.error();
    EXPECT_TRUE(moving->success) << moving->error_summary.value_or("");
    // Shows that the playback took more than 4 s; a shorter one would not prove that movement
    // keeps a run alive.
    EXPECT_GT(std::chrono::steady_clock::now() - start, limits.stall * 2);
  }
}

// A test setting stands for the stall limit; the program's own is 300 s.
TEST_F(Runner, TheStallLimitIsATestSettingAway) {
  // Unset first, so that a value from outside does not stand in for the default. The variable is
  // looked up on each call, which is why the changes below take effect at once.
  ScopedEnv setting{"VELTRIMAK_STALL_LIMIT_SECS", std::nullopt};
  EXPECT_EQ(rclone_time_limits().stall, std::chrono::seconds(300));
  setting.set("15");
  EXPECT_EQ(rclone_time_limits().stall, std::chrono::seconds(15));
  // Anything but a positive whole number gives the default: "15s" is not read as 15, and "0" does
  // not turn the limit off.
  for (const char* unusable : {"0", "-5", "15s", ""}) {
    setting.set(unusable);
    EXPECT_EQ(rclone_time_limits().stall, std::chrono::seconds(300)) << unusable;
  }
}

TEST_F(Runner, SortsStderrLinesIntoProgressWarningsAndSummary) {
  // The lines differ in one trait each: a \r before the newline, a percentage in an error line,
  // spaces around an error, "Failed" without "ERROR", a plain notice and a last line without a
  // newline.
  auto program = fake(R"sh(printf 'Transferred: 1 / 2, 50%%, ETA 1s\r\n' >&2
printf '2024/01/01 ERROR : a.txt: upload failed 50%%\n' >&2
printf '  2024/01/01 ERROR : b.txt: permission denied  \n' >&2
printf 'Failed to copy: later\n' >&2
printf 'NOTICE: plain\n' >&2
printf 'tail without newline' >&2
exit 1
)sh");
  test::LogCapture capture;
  auto out = run({"copyto", "src", "dest:"});
  const std::string log = capture.text();
  ASSERT_TRUE(out.has_value()) << out.error();

  EXPECT_FALSE(out->success);
  EXPECT_EQ(out->exit_code, 1);
  // The text is put together again from the lines, so the \r is gone and the last line has gained
  // a newline, while the spaces around the b.txt line stay.
  EXPECT_EQ(out->stderr,
            "Transferred: 1 / 2, 50%, ETA 1s\n"
            "2024/01/01 ERROR : a.txt: upload failed 50%\n"
            "  2024/01/01 ERROR : b.txt: permission denied  \n"
            "Failed to copy: later\n"
            "NOTICE: plain\n"
            "tail without newline\n");
  // An error line that holds a percentage counts as progress, and as the later of the two such
  // lines it is the one kept.
  EXPECT_EQ(out->last_progress, "2024/01/01 ERROR : a.txt: upload failed 50%");
  // The summary is the first line with ERROR, even though that line also counted as progress; the
  // b.txt line comes too late.
  EXPECT_EQ(out->error_summary, "2024/01/01 ERROR : a.txt: upload failed 50%");

  EXPECT_NE(test::line_with(log, "Ejecutando rclone: " + program.string() + " copyto src dest:"),
            "");
  // The logged command holds the caller's arguments without the standard options.
  EXPECT_EQ(test::line_with(log, "Ejecutando rclone:").find("--stats"), std::string::npos);
  EXPECT_NE(test::line_with(log, "Progreso rclone: Transferred: 1 / 2, 50%, ETA 1s"), "");
  EXPECT_NE(test::line_with(log, "Progreso rclone: 2024/01/01 ERROR : a.txt"), "");
  EXPECT_EQ(test::line_with(log, "Error rclone: 2024/01/01 ERROR : a.txt"), "")
      << "a progress line is never a warning";
  // Three spaces: one from the message and two that begin the line itself.
  std::string warning = test::line_with(log, "Error rclone:   2024/01/01 ERROR : b.txt");
  EXPECT_NE(warning.find("WARN"), std::string::npos) << warning;
  EXPECT_NE(test::line_with(log, "Error rclone: Failed to copy: later"), "");
  // A line that is neither progress nor an error leaves no warning.
  EXPECT_EQ(test::line_with(log, "Error rclone: NOTICE"), "");
  EXPECT_NE(test::line_with(log, "rclone finalizado — éxito: false, código: Some(1)"), "");
}

TEST_F(Runner, ErrorSummaryOnlyForFailedRuns) {
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> summary;
  };
  // An absent summary means success. A failed run always carries one here, be it empty: "exit 2"
  // without output gives "", and four plain lines give the last three.
  const Case cases[] = {
      {"success hides ERROR lines", "echo 'ERROR : ignored' >&2\nexit 0\n", std::nullopt},
      {"no ERROR line: last three lines", "printf 'one\\ntwo\\nthree\\nfour\\n' >&2\nexit 2\n",
       "two\nthree\nfour"},
      {"empty stderr", "exit 2\n", ""},
  };
  for (const auto& c : cases) {
    fake(c.script);
    auto out = run({"deletefile", "dest:x"});
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error();
    EXPECT_EQ(out->error_summary, c.summary) << c.name;
  }
}

TEST_F(Runner, StdoutThatIsNotUtf8IsDropped) {
  // \377 is the byte 0xFF, which UTF-8 never contains. One such byte drops the whole output, the
  // readable "ok" included, and the run still counts as a success.
  fake("printf 'ok \\377\\n'\n");
  auto out = run({"lsjson", "dest:"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->success);
  EXPECT_EQ(out->stdout, "");
}

// rclone names a file by its bytes: a line with a name that is not UTF-8 is
// kept as lossy text, and so is everything after it (here 300 kB, far more
// than a pipe holds, so the child would never end if it were left unread),
// down to the error that names that same file.
TEST_F(Runner, UndecodableStderrLinesAreKeptAsLossyText) {
  // Each \377 should come back as EF BF BD, the UTF-8 form of the replacement character U+FFFD.
  fake(R"sh(printf 'good\n' >&2
printf 'INFO : bad\377.txt: Copied\n' >&2
head -c 300000 /dev/zero | tr '\0' x >&2
printf '\nERROR : bad\377.txt: Failed to copy: permission denied\n' >&2
echo done
exit 1
)sh");
  test::LogCapture capture;
  auto out = run({"copyto", "a", "b"});
  const std::string log = capture.text();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(out->success);
  // The 300 kB line itself reaches the run cut to its first 64 KiB.
  EXPECT_EQ(out->stderr, "good\nINFO : bad\xEF\xBF\xBD.txt: Copied\n" +
                             std::string(kMaxHandedLineBytes, 'x') +
                             "\nERROR : bad\xEF\xBF\xBD.txt: Failed to copy: permission denied\n");
  // The error stands after both the undecodable line and the long one, so it is found only if
  // reading goes on past them.
  EXPECT_EQ(out->error_summary, "ERROR : bad\xEF\xBF\xBD.txt: Failed to copy: permission denied");
  EXPECT_NE(test::line_with(log, "Error rclone: ERROR : bad\xEF\xBF\xBD.txt: Failed to copy"), "");
  EXPECT_EQ(out->stdout, "done\n");
}

// While "--progress" shows its display, rclone 1.60 writes its log lines to
// standard output between the display's updates (here a folder copy's, as
// captured from rclone with the runner's options, two files gone while it
// ran, one named in bytes that are not UTF-8): they join the run's log with
// standard error's lines, as rclone wrote them, and the display does not.
TEST_F(Runner, TheLogHoldsTheLinesOfBothStreamsAndNotTheDisplay) {
  const auto fixtures = std::filesystem::path(VK_SOURCE_DIR) / "tests/rclone/fixtures/copy_logs";
  // The two captured streams are played one after the other, each to its own pipe, with the exit
  // code of a failed copy.
  fake("cat '" + (fixtures / "two_gone.stdout").string() + "'\ncat '" +
       (fixtures / "two_gone.stderr").string() + "' >&2\nexit 1\n");
  test::LogCapture capture;
  auto out = run({"copy", "/tmp/vk-capture/Dos", "dest:Dos"});
  const std::string log = capture.text();
  ASSERT_TRUE(out.has_value()) << out.error();
  const std::string file_line =
      "2026-12-17 09:20:11 ERROR : sub/caf\xe9.txt: Failed to copy: failed to open source object: "
      "open /tmp/vk-capture/Dos/sub/caf\xe9.txt: no such file or directory\n";
  // The log keeps rclone's bytes: the name still holds the single byte \xe9. The stderr text
  // checked further down is the decoded form of the same lines.
  EXPECT_NE(out->log.find(file_line), std::string::npos) << out->log;
  for (const char* sent : {"f1.bin", "f2.bin", "f3.bin", "f4.bin"})
    EXPECT_NE(
        out->log.find("2026-12-17 09:20:11 INFO  : " + std::string(sent) + ": Copied (new)\n"),
        std::string::npos)
        << sent;
  EXPECT_NE(out->log.find(test::read_file(fixtures / "two_gone.stderr")), std::string::npos);
  // The display's updates ("Transferred: 1.297 MiB / 4.000 MiB, 32%, …",
  // "* f4.bin: 5% /1Mi, …") stay out: the log is every line of rclone's log
  // and nothing else.
  EXPECT_EQ(out->log.find("/ 4.000 MiB"), std::string::npos) << out->log;
  // The two streams arrive over separate pipes, so the order between their lines is not fixed. A
  // multiset leaves the order out but still notices a line that is lost or logged twice.
  std::multiset<std::string_view> expected;
  // Held in variables because the views in the set point into them; split from a temporary, they
  // would dangle.
  const std::string display = test::read_file(fixtures / "two_gone.stdout");
  const std::string errors = test::read_file(fixtures / "two_gone.stderr");
  // rclone's log lines begin with their date, which tells them from the display's lines in the
  // same stream.
  for (std::string_view line : split_lines(display))
    if (line.starts_with("2026-")) expected.insert(line);
  for (std::string_view line : split_lines(errors)) expected.insert(line);
  const std::vector<std::string_view> logged = split_lines(out->log);
  EXPECT_EQ(std::multiset<std::string_view>(logged.begin(), logged.end()), expected);
  EXPECT_EQ(out->stderr, utf8_lossy(test::read_file(fixtures / "two_gone.stderr")));
  EXPECT_NE(
      test::line_with(log, "Error rclone: 2026-12-17 09:20:11 ERROR : zz.tmp: Failed to copy"), "");
  // Copied files are logged as INFO and must not turn into warnings.
  EXPECT_EQ(test::line_with(log, "Error rclone: 2026-12-17 09:20:11 INFO"), "");
}

TEST_F(Runner, LargeOutputOnBothPipesDoesNotStall) {
  // Writes 1 MiB to one pipe and then 950,000 bytes to the other, each far more than a pipe holds.
  // Reading one stream to its end before the other would leave the child blocked for good, so both
  // have to be read side by side.
  fake(R"sh(head -c 1048576 /dev/zero | tr '\0' o
yes 'NOTICE: a log line' | head -n 50000 >&2
echo 'Transferred: 10%' >&2
)sh");
  auto out = run({"copyto", "a", "b"});
  ASSERT_TRUE(out.has_value()) << out.error();
  // Of the display only its end stays (256 KiB at least, twice that at most).
  EXPECT_GE(out->stdout.size(), 256u * 1024);
  EXPECT_LE(out->stdout.size(), 512u * 1024);
  // The output has no newline at all, so it is bounded by bytes and not by lines.
  EXPECT_EQ(out->stdout.find_first_not_of('o'), std::string::npos);
  // Standard error is whole: 50,000 lines of 19 bytes plus the 17 of the last one, well below the
  // bound that the next test goes past.
  EXPECT_EQ(out->stderr.size(), 50000u * std::string("NOTICE: a log line\n").size() +
                                    std::string("Transferred: 10%\n").size());
  EXPECT_EQ(out->last_progress, "Transferred: 10%");
}

// A log past the run's bound keeps its end, where rclone sums up.
TEST_F(Runner, ALogPastItsBoundKeepsItsEnd) {
  // 400,000 lines of 39 bytes make 15.6 MB, nearly twice the 8 MiB allowed.
  fake(R"sh(yes 'NOTICE: a log line that repeats itself' | head -n 400000 >&2
echo '2026/12/17 03:53:04 Failed to copy: the last word' >&2
exit 1
)sh");
  auto out = run({"copyto", "a", "b"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_LE(out->stderr.size(), 8u * 1024 * 1024);
  EXPECT_LE(out->log.size(), 8u * 1024 * 1024);
  // What is left starts at the beginning of a line, so the cut does not leave half a line in
  // front.
  EXPECT_TRUE(out->stderr.starts_with("NOTICE: a log line")) << out->stderr.substr(0, 40);
  EXPECT_TRUE(out->log.ends_with("Failed to copy: the last word\n"));
  // Without an ERROR line the "Failed to" line alone is the summary, not the last three lines.
  EXPECT_EQ(out->error_summary, "2026/12/17 03:53:04 Failed to copy: the last word");
}

TEST_F(Runner, ChildKilledBySignalIsAFailedRun) {
  // $$ is the shell itself, so the signal ends the very process that the runner waits for.
  fake("echo 'ERROR : killed' >&2\nkill -9 $$\n");
  auto out = run({"copyto", "a", "b"});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(out->success);
  // Death by signal is given as 128 plus the signal's number, as shells do: 137 for signal 9. It
  // can never look like a success.
  EXPECT_EQ(out->exit_code, 128 + 9);
  EXPECT_EQ(out->error_summary, "ERROR : killed");
}

TEST_F(Runner, ProgramThatCannotStartIsAnError) {
  set_rclone_program_for_testing("/nonexistent/rclone");
  auto missing = run({"copyto", "a", "b"});
  ASSERT_FALSE(missing.has_value());
  // The error names the program tried and the system's reason, so a wrong path can be told from
  // wrong permissions.
  EXPECT_EQ(missing.error(),
            "No se pudo iniciar rclone (/nonexistent/rclone): No such file or directory");

  // Also points the program setting back at a file that exists, so that the execute bit taken away
  // next is the sole reason for the failure.
  auto script = fake("exit 0\n");
  std::filesystem::permissions(
      script, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto not_executable = run({"copyto", "a", "b"});
  ASSERT_FALSE(not_executable.has_value());
  EXPECT_EQ(not_executable.error(),
            "No se pudo iniciar rclone (" + script.string() + "): Permission denied");
}

TEST_F(Runner, RealRcloneCopiesToLocalRemote) {
  if (!std::filesystem::exists(kRealRclone)) GTEST_SKIP() << "rclone is not installed";
  test::write_file(temp / "rclone.conf", "[dest]\ntype = local\n");
  test::write_file(temp / "src.txt", "hola mundo");
  // The folder "out" does not exist yet; the copy has to create it.
  const std::string target = (temp / "out" / "copia.txt").string();

  // The configuration is not encrypted, and a password passed along all the same must not make the
  // run fail.
  auto out = run({"copyto", (temp / "src.txt").string(), "dest:" + target}, "cualquiera", "512k");
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_TRUE(out->success) << out->stderr;
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->error_summary, std::nullopt);
  EXPECT_EQ(test::read_file(target), "hola mundo");
  // The real display must not leave a \r in the text either.
  EXPECT_EQ(out->stderr.find('\r'), std::string::npos);
}

TEST_F(Runner, RealRcloneFailureCarriesItsErrorLine) {
  if (!std::filesystem::exists(kRealRclone)) GTEST_SKIP() << "rclone is not installed";
  test::write_file(temp / "rclone.conf", "[dest]\ntype = local\n");
  auto out = run({"copyto", (temp / "missing.txt").string(), "dest:" + (temp / "x").string()});
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_FALSE(out->success);
  EXPECT_NE(out->exit_code, 0);
  ASSERT_TRUE(out->error_summary.has_value());
  const std::string& summary = *out->error_summary;
  // Either wording will do, as the summary takes an ERROR line or, without one, a "Failed to"
  // line.
  EXPECT_TRUE(summary.find("ERROR") != std::string::npos ||
              summary.find("Failed") != std::string::npos)
      << summary;
  // A single line shows that the error itself was found, and not the last three lines used when no
  // line names one.
  EXPECT_EQ(summary.find('\n'), std::string::npos);
}

// Sets up a context whose files lie in the test's folder. The order of the members matters: they
// are initialised from top to bottom, and the context has to be made after APPDATA points to that
// folder.
class Direct : public Runner {
 protected:
  ScopedEnv appdata{"APPDATA", temp.path().string()};
  std::filesystem::path key_file = temp / "Veltrimak" / ".config_key";
  RcloneContext rclone = rclone_context();
};

// The key file comes into being with the first with_password; neither the context nor
// without_password creates it.
TEST_F(Direct, ContextReadsThePasswordOnlyForRunsThatPassIt) {
  EXPECT_EQ(rclone.config_path, (temp / "Veltrimak" / "rclone.conf").string());
  EXPECT_EQ(rclone.without_password().password, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(key_file)) << "no key before a run needs one";

  const auto first = rclone.with_password().password;
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(std::filesystem::exists(key_file));
  // A key that exists is used again and not replaced, since a configuration encrypted with the
  // first one could not be opened with another.
  EXPECT_EQ(rclone.with_password().password, first);

  std::filesystem::remove(key_file);
  test::write_file(key_file, "clave-nueva");
  // The context holds no copy of the password, so a key changed while the program runs is used
  // from the next run on.
  EXPECT_EQ(rclone.with_password().password, "clave-nueva") << "read again for every run";
}

TEST_F(Direct, PassesOnlyCallerArgumentsAndStoredPassword) {
  // The newline at the end of the file is not part of the password: the child gets "clave-directa"
  // alone.
  test::write_file(key_file, "clave-directa\n");
  fake(std::string(kEchoScript) + "printf 'fallo \\377\\n' >&2\nexit 3\n");
  // The caller gives --config itself, and the output below shows that no second one and no
  // standard option is added.
  auto out =
      run_rclone_direct(rclone.with_password(), {"config", "dump", "--config", "/x/rclone.conf"});
  ASSERT_TRUE(out.has_value()) << out.error();
  // An exit code other than 0 is still a result here; whether it is a failure is for the caller to
  // judge.
  EXPECT_EQ(out->exit_code, 3);
  EXPECT_FALSE(out->success());
  EXPECT_EQ(out->stdout,
            "config\ndump\n--config\n/x/rclone.conf\npass=clave-directa\nstdin=/dev/null\n");
  EXPECT_EQ(out->stderr, "fallo \xEF\xBF\xBD\n") << "decoded with replacement";
}

TEST_F(Direct, RunsWithoutPasswordWhenKeyIsUnreadableOrNotWanted) {
  fake(kEchoScript);
  // A folder in the key's place can be neither read nor written as a file, whatever the user's
  // rights.
  std::filesystem::create_directories(key_file);  // unreadable: a folder
  auto unreadable = run_rclone_direct(rclone.with_password(), {"about", "dest:"});
  ASSERT_TRUE(unreadable.has_value()) << unreadable.error();
  // The run goes ahead without the variable instead of failing, so a configuration that is not
  // encrypted still works.
  EXPECT_EQ(unreadable->stdout, "about\ndest:\npass=unset\nstdin=/dev/null\n");

  std::filesystem::remove(key_file);
  test::write_file(key_file, "clave");
  // The key is readable this time, so "unset" comes from the caller's choice.
  auto probe = run_rclone_direct(rclone.without_password(), {"version"});
  ASSERT_TRUE(probe.has_value()) << probe.error();
  EXPECT_EQ(probe->stdout, "version\npass=unset\nstdin=/dev/null\n");
}

TEST_F(Direct, StartFailureIsTheSystemText) {
  set_rclone_program_for_testing("/nonexistent/rclone");
  auto out = run_rclone_direct(rclone.with_password(), {"version"});
  ASSERT_FALSE(out.has_value());
  // The plain system text, without the "No se pudo iniciar rclone" that run_rclone puts in front;
  // callers add their own words.
  EXPECT_EQ(out.error(), "No such file or directory");
}

TEST_F(Direct, RealRcloneAnswersVersionAndConfigQueries) {
  if (!std::filesystem::exists(kRealRclone)) GTEST_SKIP() << "rclone is not installed";
  auto version = run_rclone_direct(rclone.without_password(), {"version"});
  ASSERT_TRUE(version.has_value()) << version.error();
  EXPECT_TRUE(version->success());
  EXPECT_TRUE(version->stdout.starts_with("rclone v")) << version->stdout;

  test::write_file(temp / "rclone.conf", "[dest]\ntype = local\n");
  // The path is passed as an argument because the direct run does not add the one from its
  // context.
  auto dump = run_rclone_direct(rclone.with_password(),
                                {"config", "dump", "--config", (temp / "rclone.conf").string()});
  ASSERT_TRUE(dump.has_value()) << dump.error();
  EXPECT_TRUE(dump->success()) << dump->stderr;
  EXPECT_NE(dump->stdout.find("\"dest\""), std::string::npos) << dump->stdout;
}

}  // namespace
}  // namespace vk
