/*
 * Checks the timer side of the scheduler from stored rule texts to the triggers it sends.
 * Value-parameterised tables cover the pure steps: reading a sync mode, reading a daily time and
 * computing the seconds until the next daily run. The zone-dependent cases change TZ for the whole
 * process and put it back before the next test. The timer tests run the real interval task,
 * usually on its own thread with a shortened minute, and observe it through two shared things: the
 * event channel it sends to and the log file. They stop and join the threads before reading
 * totals, so that the counts no longer move.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "watcher/support.h"
#include "watcher/watcher.h"

namespace vk {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// One row: the three stored columns go in, the three parsed fields are expected out. A column the
// mode does not use must be dropped, so "manual" with 5 and "07:00" still expects 0 minutes.
struct ModeCase {
  std::string sync_mode;
  std::optional<std::uint32_t> minutes;
  std::optional<std::string> cron;
  SyncModeKind kind;
  std::uint32_t expected_minutes;
  std::string expected_schedule;
};

// GoogleTest finds this by argument-dependent lookup and uses it to show the parameter of a
// failing row, so it has to stay in the type's namespace.
void PrintTo(const ModeCase& c, std::ostream* os) { *os << "'" << c.sync_mode << "'"; }

class ParseSyncModeTest : public ::testing::TestWithParam<ModeCase> {};

// The table fixes three rules. Names match case-sensitively, and an unknown one such as "Interval"
// or "hourly" falls back to Realtime. An interval without minutes becomes 30, while a stored 0
// stays 0 and is left for the timer to handle. A scheduled rule with a missing or blank text gets
// "0 0 * * *".
TEST_P(ParseSyncModeTest, ReadsStoredTexts) {
  const ModeCase& c = GetParam();
  const SyncMode mode = parse_sync_mode(c.sync_mode, c.minutes, c.cron);
  EXPECT_EQ(mode.kind, c.kind);
  EXPECT_EQ(mode.interval_minutes, c.expected_minutes);
  EXPECT_EQ(mode.schedule, c.expected_schedule);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ParseSyncModeTest, ::testing::Values(
    ModeCase{"manual", 5, "07:00", SyncModeKind::Manual, 0, ""},
    ModeCase{"interval", 15, std::nullopt, SyncModeKind::Interval, 15, ""},
    ModeCase{"interval", std::nullopt, std::nullopt, SyncModeKind::Interval, 30, ""},
    ModeCase{"interval", 0, std::nullopt, SyncModeKind::Interval, 0, ""},
    ModeCase{"scheduled", std::nullopt, "07:30", SyncModeKind::Scheduled, 0, "07:30"},
    ModeCase{"scheduled", std::nullopt, std::nullopt, SyncModeKind::Scheduled, 0, "0 0 * * *"},
    ModeCase{"scheduled", std::nullopt, "  ", SyncModeKind::Scheduled, 0, "0 0 * * *"},
    ModeCase{"scheduled", std::nullopt, "", SyncModeKind::Scheduled, 0, "0 0 * * *"},
    ModeCase{"realtime", 5, "07:00", SyncModeKind::Realtime, 0, ""},
    ModeCase{"Realtime", std::nullopt, std::nullopt, SyncModeKind::Realtime, 0, ""},
    ModeCase{"Interval", 5, std::nullopt, SyncModeKind::Realtime, 0, ""},
    ModeCase{"hourly", std::nullopt, std::nullopt, SyncModeKind::Realtime, 0, ""},
    ModeCase{"", std::nullopt, std::nullopt, SyncModeKind::Realtime, 0, ""}));
// clang-format on

struct TimeCase {
  std::string text;
  // nullopt means the text must be rejected, not read as midnight, which is DailyTime{0, 0}.
  std::optional<DailyTime> expected;
};

void PrintTo(const TimeCase& c, std::ostream* os) { *os << "'" << c.text << "'"; }

class ParseDailyTimeTest : public ::testing::TestWithParam<TimeCase> {};

// Two forms share one parser, and they order the fields differently: "7:05" is hour first, but in
// "30 7 * * *" the minute comes first, giving 07:30. A single plus sign is accepted only in the
// colon form. 4294967303 is 2^32 + 7, so a parser that let 32 bits wrap would take it for hour 7.
TEST_P(ParseDailyTimeTest, ReadsHoursAndMinutes) {
  EXPECT_EQ(parse_daily_time(GetParam().text), GetParam().expected) << "'" << GetParam().text << "'";
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ParseDailyTimeTest, ::testing::Values(
    TimeCase{"7:05", DailyTime{7, 5}},
    TimeCase{"  7:05 \t", DailyTime{7, 5}},
    TimeCase{"+07:05", DailyTime{7, 5}},
    TimeCase{"07:+05", DailyTime{7, 5}},
    TimeCase{"00:00", DailyTime{0, 0}},
    TimeCase{"23:59", DailyTime{23, 59}},
    TimeCase{"24:00", std::nullopt},
    TimeCase{"07:60", std::nullopt},
    TimeCase{"07:05:00", std::nullopt},
    TimeCase{"7h05", std::nullopt},
    TimeCase{"", std::nullopt},
    TimeCase{"abc", std::nullopt},
    TimeCase{"++7:05", std::nullopt},
    TimeCase{"+:05", std::nullopt},
    TimeCase{"-1:05", std::nullopt},
    TimeCase{"7 :05", std::nullopt},
    TimeCase{"4294967303:05", std::nullopt},
    // The default schedule and the daily cron form "M H * * *".
    TimeCase{"0 0 * * *", DailyTime{0, 0}},
    TimeCase{"30 7 * * *", DailyTime{7, 30}},
    TimeCase{" 5  23 * * * ", DailyTime{23, 5}},
    TimeCase{"60 7 * * *", std::nullopt},
    TimeCase{"0 24 * * *", std::nullopt},
    TimeCase{"*/5 * * * *", std::nullopt},
    TimeCase{"0 0 * * 1", std::nullopt},
    TimeCase{"+0 0 * * *", std::nullopt},
    TimeCase{"0 0 * *", std::nullopt}));
// clang-format on

// Sets TZ for one test and restores it afterwards.
class ScopedZone {
 public:
  // TZ belongs to the process, so no other thread should be working with local time while this
  // object lives.
  explicit ScopedZone(const char* zone) {
    // The text is copied at once, because the setenv below may invalidate the pointer getenv
    // returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library take up the new zone now; localtime_r is not required to look at TZ
    // again by itself.
    tzset();
  }
  ~ScopedZone() {
    // An unset TZ has to go back to unset and not to an empty text, since the two can select
    // different zones.
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

std::tm calendar(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so June 2025 is stored as 125 and 5.
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // A negative value lets mktime work out from the zone whether summer time applies on that date.
  // A fixed 0 would shift the summer cases by an hour.
  tm.tm_isdst = -1;
  return tm;
}

// Reads the fields in the current TZ, so a ScopedZone must already be in place.
std::time_t local_time(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm = calendar(year, month, day, hour, minute, second);
  return std::mktime(&tm);
}

// Names an instant without regard to TZ. The repeated-hour test needs this, because a local 02:15
// on that night stands for two instants and mktime could not be told which.
std::time_t utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm = calendar(year, month, day, hour, minute, second);
  return timegm(&tm);
}

struct NextRunCase {
  const char* zone;
  int month, day, hour, minute, second;  // now, local, in 2025
  std::uint32_t at_hour, at_minute;
  // Seconds from now to the run.
  std::int64_t wait;
};

void PrintTo(const NextRunCase& c, std::ostream* os) { *os << c.zone << " " << c.month << "-" << c.day << " " << c.hour << ":" << c.minute << ":" << c.second << " to " << c.at_hour << ":" << c.at_minute; }

class NextDailyRunTest : public ::testing::TestWithParam<NextRunCase> {};

// The wait is always at least one second: at exactly 10:00:00 the next 10:00 is 86400 s away, and
// at 10:00:30 it is 86400 - 30 = 86370. The Madrid rows differ by 3600 because the local day
// between the two runs lasts 23 or 25 hours.
TEST_P(NextDailyRunTest, WaitsUntilTheLocalTime) {
  const NextRunCase& c = GetParam();
  // Must come before local_time, and has to outlive the call under test, as both read the zone.
  ScopedZone zone(c.zone);
  const std::time_t now = local_time(2025, c.month, c.day, c.hour, c.minute, c.second);
  EXPECT_EQ(next_daily_run_at(now, c.at_hour, c.at_minute), c.wait);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, NextDailyRunTest, ::testing::Values(
    NextRunCase{"UTC", 6, 10, 10, 0, 30, 10, 0, 86370},
    NextRunCase{"UTC", 6, 10, 9, 59, 0, 10, 0, 60},
    NextRunCase{"UTC", 6, 10, 10, 0, 0, 10, 0, 86400},
    NextRunCase{"UTC", 6, 10, 23, 59, 59, 0, 0, 1},
    NextRunCase{"UTC", 12, 31, 23, 30, 0, 0, 15, 2700},
    // Over a change of daylight-saving time the run stays at the clock time.
    NextRunCase{"Europe/Madrid", 3, 29, 10, 0, 30, 10, 0, 86370 - 3600},
    NextRunCase{"Europe/Madrid", 10, 25, 10, 0, 30, 10, 0, 86370 + 3600},
    // 02:30 does not exist that night: it runs at 03:30 on the clock.
    NextRunCase{"Europe/Madrid", 3, 30, 1, 0, 0, 2, 30, 5400}));
// clang-format on

// The night the clocks go back, 02:30 comes twice: it fires at the first
// pass (summer time) and not again at the second.
TEST(NextDailyRun, ATimeInTheRepeatedHourFiresAtItsFirstPass) {
  // The instants below are given in UTC, but the 02:30 being asked for is a local time, so the
  // zone still matters.
  ScopedZone zone("Europe/Madrid");
  struct Case {
    const char* when;
    std::time_t now;
    std::int64_t wait;
  };
  const Case cases[] = {
      // 02:29:42 CEST: 02:30 CEST is 18 s away (not 02:30 CET, 3618 s away).
      {"just before the first pass", utc(2026, 10, 25, 0, 29, 42), 18},
      // 61 s after it fired: tomorrow's 02:30 CET.
      {"after the first pass", utc(2026, 10, 25, 0, 31, 1), 86400 + 3539},
      // 02:15 CET, the second pass: today's 02:30 has been.
      {"during the second pass", utc(2026, 10, 25, 1, 15, 0), 86400 + 900},
      // 03:00 CEST the day before: the first pass is 23 h 30 min on.
      {"the day before", utc(2026, 10, 24, 1, 0, 0), 84600},
  };
  for (const Case& c : cases) EXPECT_EQ(next_daily_run_at(c.now, 2, 30), c.wait) << c.when;
}

// Every rule built here has the same folder, which the interval test expects back as the only path
// of its trigger.
TimerRule timer_rule(std::string id, SyncMode mode) {
  return TimerRule{std::move(id), "/datos/fotos", std::move(mode)};
}

class TimerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test::make_temp_dir("vk_timer_"); }
  // LogLines keeps its file in this folder. As a local of the test body it is destroyed, and the
  // file closed, before this runs.
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(TimerTest, IntervalFiresEveryPeriodWithTheWholeRuleTrigger) {
  test::LogLines log(dir_);
  auto events = std::make_shared<EventChannel>(kEventChannelSlots);
  const TimerRule rule = timer_rule("r-int", {SyncModeKind::Interval, 2, {}});
  const auto started = Clock::now();
  std::jthread timer([&](std::stop_token stop) {
    // The last argument is the length of a minute, so a 2-minute interval is 2 x 40 = 80 ms here.
    interval_trigger_task(rule, 2, events, stop, milliseconds(40));
  });
  std::vector<Clock::duration> at;
  for (int i = 0; i < 3; ++i) {
    auto event = events->receive_for(std::chrono::seconds(2));
    ASSERT_TRUE(event.has_value());
    // Taken on receipt, which is never earlier than the sending, so a slow machine can only
    // lengthen these times and the lower bounds below still hold.
    at.push_back(Clock::now() - started);
    EXPECT_EQ(event->rule_id, "r-int");
    EXPECT_EQ(event->kind, OrchestratorEventKind::Batch);
    EXPECT_EQ(event->paths, std::vector<fs::path>{"/datos/fotos"});
  }
  timer.request_stop();
  // After the join neither the log nor the channel grows, so the lines and the queued events can
  // be compared.
  timer.join();
  // The first trigger one period after the start, not at once.
  EXPECT_GE(at[0], milliseconds(80));
  // Three periods of 80 ms: the waits add up and do not shrink after the first trigger.
  EXPECT_GE(at[2], milliseconds(240));
  // One line per trigger, those still queued when the timer stopped included.
  EXPECT_EQ(log.with("Scheduler: disparando sync por intervalo para regla 'r-int' (cada 2 min)")
                .size(),
            3u + events->size());
}

// The 0 that parsing lets through is run as one minute, here 100 ms, and does not become a loop
// without waiting.
TEST_F(TimerTest, IntervalOfZeroMinutesRunsEveryMinute) {
  auto events = std::make_shared<EventChannel>(kEventChannelSlots);
  const TimerRule rule = timer_rule("r0", {SyncModeKind::Interval, 0, {}});
  const auto started = Clock::now();
  std::jthread timer([&](std::stop_token stop) {
    interval_trigger_task(rule, 0, events, stop, milliseconds(100));
  });
  ASSERT_TRUE(events->receive_for(std::chrono::seconds(2)).has_value());
  EXPECT_GE(Clock::now() - started, milliseconds(100));
  EXPECT_EQ(events->size(), 0u);  // no storm of triggers behind it
}

// Past 153 722 867 minutes a deadline counted in the clock's nanoseconds
// would wrap into the past and fire without pause: any stored interval waits
// its whole length instead.
TEST_F(TimerTest, AHugeIntervalNeverFiresEarly) {
  auto events = std::make_shared<EventChannel>(kEventChannelSlots);
  std::vector<std::jthread> timers;
  // Each of these gives a negative number when its nanoseconds wrap in 64 signed bits. The third
  // lands only about 3.4 s before zero; the last is the largest value the type holds.
  for (std::uint32_t minutes : {153'722'868u, 2'147'483'647u, 2'767'011'611u, 4'294'967'295u}) {
    const TimerRule rule =
        timer_rule("r" + std::to_string(minutes), {SyncModeKind::Interval, minutes, {}});
    // Captured by value, because the threads outlive the loop's rule and minutes. With no minute
    // length passed, the task's default one applies.
    timers.emplace_back([rule, minutes, events](std::stop_token stop) {
      interval_trigger_task(rule, minutes, events, stop);
    });
  }
  // A deadline wrapped into the past would fire at once, so half a second of silence is enough to
  // tell.
  EXPECT_FALSE(events->receive_for(milliseconds(500)).has_value());
  const auto stopping = Clock::now();
  timers.clear();  // stops and joins: the far deadline still gives way to the stop
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(10));
}

TEST_F(TimerTest, IntervalEndsWhenTheOrchestratorIsGone) {
  test::LogLines log(dir_);
  auto events = std::make_shared<EventChannel>(kEventChannelSlots);
  events->close();
  const TimerRule rule = timer_rule("r-int", {SyncModeKind::Interval, 1, {}});
  // No stop is ever requested on this source, so the closed channel is the only thing that can
  // make the direct call below return.
  std::stop_source never;
  interval_trigger_task(rule, 1, events, never.get_token(), milliseconds(10));  // returns
  EXPECT_EQ(log.with("ERROR zadurivud_ivo::orchestrator::scheduler: Scheduler: error enviando "
                     "evento: channel closed")
                .size(),
            1u);
}

// A timer waiting for room in the orchestrator's full channel ends as soon
// as it is told to stop, with no error line, and its trigger is not sent.
TEST_F(TimerTest, AStopEndsAWaitForRoomInTheFullChannel) {
  test::LogLines log(dir_);
  auto events = std::make_shared<EventChannel>(1);
  // Takes the only slot, so the timer's own send has to wait.
  ASSERT_TRUE(events->send(OrchestratorEvent{"otra", OrchestratorEventKind::Changed, {"/x"}}));
  const TimerRule rule = timer_rule("r-int", {SyncModeKind::Interval, 1, {}});
  std::jthread timer([&](std::stop_token stop) {
    interval_trigger_task(rule, 1, events, stop, milliseconds(10));
  });
  // The trigger line is written before the event gets through, so it shows from outside that the
  // timer has come as far as sending.
  const auto fired = [&] {
    return !log.with("disparando sync por intervalo para regla 'r-int'").empty();
  };
  // Polls for up to 200 x 10 ms = 2 s and goes on as soon as the line appears.
  for (int i = 0; i < 200 && !fired(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_TRUE(fired());
  const auto stopping = Clock::now();
  timer.request_stop();
  timer.join();
  EXPECT_LT(Clock::now() - stopping, std::chrono::seconds(2));
  // Only the event that filled the channel is left; the next line checks that it is that one.
  EXPECT_EQ(events->size(), 1u);
  EXPECT_EQ(events->receive_for(milliseconds(0))->rule_id, "otra");
  EXPECT_TRUE(log.with("error enviando").empty());
}

// The count and the threads differ on purpose: a, b and c are interval or scheduled entries and
// make 3, but b's text cannot be read, so it gets a warning and no thread, leaving 2 timers.
TEST_F(TimerTest, StartSchedulerCountsIntervalAndScheduledEntries) {
  test::LogLines log(dir_);
  auto events = std::make_shared<EventChannel>(kEventChannelSlots);
  const std::vector<TimerRule> rules = {
      timer_rule("a", {SyncModeKind::Interval, 30, {}}),
      timer_rule("b", {SyncModeKind::Scheduled, 0, "abc"}),
      timer_rule("c", {SyncModeKind::Scheduled, 0, "7:05"}),
      timer_rule("d", {SyncModeKind::Realtime, 0, {}}),
      timer_rule("e", {SyncModeKind::Manual, 0, {}}),
  };
  Scheduler scheduler = start_scheduler(rules, events);
  EXPECT_EQ(scheduler.count, 3u);
  EXPECT_EQ(scheduler.timers.size(), 2u);
  EXPECT_EQ(log.with("WARN zadurivud_ivo::orchestrator::scheduler: Scheduler: expresión de "
                     "horario inválida 'abc' para regla 'b' — se espera HH:MM")
                .size(),
            1u);
  EXPECT_EQ(log.with("Scheduler: 3 timers activos (intervalo + programado)").size(), 1u);
  scheduler.timers.clear();  // stops and joins
  EXPECT_EQ(events->size(), 0u);
  // The daily timer told when it will run.
  EXPECT_EQ(log.with("Scheduler: regla 'c' programada a las 07:05 — próxima ejecución en ").size(),
            1u);
}

// With no interval or scheduled rule the summary line is left out altogether; it does not report 0
// timers.
TEST_F(TimerTest, NoTimersNoLine) {
  test::LogLines log(dir_);
  auto events = std::make_shared<EventChannel>(kEventChannelSlots);
  Scheduler scheduler = start_scheduler({timer_rule("d", {SyncModeKind::Realtime, 0, {}})}, events);
  EXPECT_EQ(scheduler.count, 0u);
  EXPECT_TRUE(log.with("timers activos").empty());
}

// Stored rules come out in the order given, with id and folder carried over and the mode text
// already turned into a kind.
TEST(CollectTimerRules, OnePerRuleInOrder) {
  SyncRule interval;
  interval.id = "i";
  interval.source_path = "/a";
  interval.sync_mode = "interval";
  interval.interval_minutes = 10;
  SyncRule scheduled;
  scheduled.id = "s";
  scheduled.source_path = "/b";
  scheduled.sync_mode = "scheduled";
  scheduled.cron_expression = "";
  const auto rules = collect_timer_rules({interval, scheduled});
  // Stops the test on a wrong size, because indexing a shorter vector below would be undefined
  // behaviour.
  ASSERT_EQ(rules.size(), 2u);
  EXPECT_EQ(rules[0].rule_id, "i");
  EXPECT_EQ(rules[0].source_path, fs::path("/a"));
  EXPECT_EQ(rules[0].mode.kind, SyncModeKind::Interval);
  EXPECT_EQ(rules[0].mode.interval_minutes, 10u);
  EXPECT_EQ(rules[1].mode.kind, SyncModeKind::Scheduled);
  EXPECT_EQ(rules[1].mode.schedule, "0 0 * * *");
}

}  // namespace
}  // namespace vk
