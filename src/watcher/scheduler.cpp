#include <algorithm>
#include <charconv>

#include "lib/logging.h"
#include "lib/text.h"
#include "lib/time.h"
#include "watcher/waiting.h"
#include "watcher/watcher.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::orchestrator::scheduler";
constexpr std::string_view kBlanks = " \t\n\v\f\r";

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::vector<std::string_view> words(std::string_view text) {
  std::vector<std::string_view> out;
  while (true) {
    const std::size_t start = text.find_first_not_of(kBlanks);
    if (start == std::string_view::npos) return out;
    text.remove_prefix(start);
    const std::size_t end = std::min(text.find_first_of(kBlanks), text.size());
    out.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// ASCII digits only, within 32 bits; `allow_plus` admits one leading "+".
std::optional<std::uint32_t> parse_unsigned(std::string_view text, bool allow_plus) {
  if (allow_plus && text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) {
        return c >= '0' && c <= '9';
      })) {
    return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<DailyTime> checked(std::optional<std::uint32_t> hour,
                                 std::optional<std::uint32_t> minute) {
  if (!hour || !minute || *hour > 23 || *minute >= 60) return std::nullopt;
  return DailyTime{*hour, *minute};
}

OrchestratorEvent trigger_event(const TimerRule& rule) {
  return OrchestratorEvent{rule.rule_id, OrchestratorEventKind::Batch, {rule.source_path}};
}

// The instant of hour:minute:00 on the local day `days_ahead` after `today`.
// mktime places the wall-clock time in the zone's offset of that day, so a
// change of daylight-saving time in between does not shift the run. In the
// hour a change repeats, glibc's mktime takes the second (standard time)
// pass: the first is asked for apart, and the earlier one that reads back as
// the same wall-clock time wins. A time the change skips is normalised
// forward (02:30 of a skipped hour is 03:30).
std::time_t daily_target(const std::tm& today, int days_ahead, std::uint32_t hour,
                         std::uint32_t minute) {
  std::tm wanted = today;
  wanted.tm_mday += days_ahead;
  wanted.tm_hour = static_cast<int>(hour);
  wanted.tm_min = static_cast<int>(minute);
  wanted.tm_sec = 0;
  const auto with_dst = [&](int isdst) {
    std::tm attempt = wanted;
    attempt.tm_isdst = isdst;
    return std::mktime(&attempt);
  };
  std::tm normal = wanted;  // normalised by mktime: the target's own calendar day
  normal.tm_isdst = -1;
  std::time_t chosen = std::mktime(&normal);
  if (chosen == -1) return -1;
  for (int isdst : {0, 1}) {
    const std::time_t candidate = with_dst(isdst);
    std::tm back{};
    if (candidate == -1 || candidate >= chosen || localtime_r(&candidate, &back) == nullptr)
      continue;
    if (back.tm_year == normal.tm_year && back.tm_yday == normal.tm_yday &&
        back.tm_hour == static_cast<int>(hour) && back.tm_min == static_cast<int>(minute))
      chosen = candidate;
  }
  return chosen;
}

}  // namespace

SyncMode parse_sync_mode(std::string_view sync_mode, std::optional<std::uint32_t> interval_minutes,
                         const std::optional<std::string>& cron_expression) {
  if (sync_mode == "manual") return SyncMode{SyncModeKind::Manual, 0, {}};
  if (sync_mode == "scheduled") {
    // The rule editor sends an empty text when no time was given.
    const bool absent = !cron_expression || trim_ascii(*cron_expression).empty();
    return SyncMode{SyncModeKind::Scheduled, 0,
                    absent ? std::string(kDefaultSchedule) : *cron_expression};
  }
  if (sync_mode == "interval") {
    return SyncMode{SyncModeKind::Interval, interval_minutes.value_or(kDefaultIntervalMinutes), {}};
  }
  return SyncMode{SyncModeKind::Realtime, 0, {}};
}

std::vector<TimerRule> collect_timer_rules(const std::vector<SyncRule>& rules) {
  std::vector<TimerRule> out;
  out.reserve(rules.size());
  for (const SyncRule& rule : rules) {
    out.push_back(TimerRule{rule.id, rule.source_path,
                            parse_sync_mode(rule.sync_mode, rule.interval_minutes,
                                            rule.cron_expression)});
  }
  return out;
}

std::optional<DailyTime> parse_daily_time(std::string_view text) {
  text = trim_ascii(text);
  const std::vector<std::string_view> parts = split(text, ':');
  if (parts.size() == 2) {
    return checked(parse_unsigned(parts[0], true), parse_unsigned(parts[1], true));
  }
  // The default schedule, and what a cron-minded user writes for "every
  // day at H:M": "M H * * *".
  const std::vector<std::string_view> fields = words(text);
  if (fields.size() == 5 && fields[2] == "*" && fields[3] == "*" && fields[4] == "*") {
    return checked(parse_unsigned(fields[1], false), parse_unsigned(fields[0], false));
  }
  return std::nullopt;
}

std::int64_t next_daily_run_at(std::time_t now, std::uint32_t hour, std::uint32_t minute) {
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) return 1;
  std::time_t target = daily_target(local, 0, hour, minute);
  if (target != -1 && target <= now) target = daily_target(local, 1, hour, minute);
  if (target == -1) return 1;
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(target - now));
}

std::int64_t next_daily_run(std::uint32_t hour, std::uint32_t minute) {
  return next_daily_run_at(std::time(nullptr), hour, minute);
}

void interval_trigger_task(const TimerRule& rule, std::uint32_t minutes, const EventSender& sender,
                           std::stop_token stop, std::chrono::milliseconds minute) {
  // A zero period would fire without pause; the smallest period is 1 min.
  minutes = std::max<std::uint32_t>(1, minutes);
  const auto period = minute * minutes;
  // Fixed rate: a tick that fell due while a send waited fires right after.
  // Any stored interval (up to 2^32 - 1 minutes, past what the clock
  // counts) waits its whole length instead of wrapping into the past.
  auto next = saturating_deadline(std::chrono::steady_clock::now(), period);
  while (sleep_until_or_stop(next, stop)) {
    log_info(kTarget, "Scheduler: disparando sync por intervalo para regla '{}' (cada {} min)",
             rule.rule_id, minutes);
    // A stop ends the wait for room too: the timer is going.
    if (auto sent = sender->send(trigger_event(rule), stop); !sent) {
      if (!stop.stop_requested())
        log_error(kTarget, "Scheduler: error enviando evento: {}", sent.error());
      return;
    }
    next = saturating_deadline(next, period);
  }
}

void daily_trigger_task(const TimerRule& rule, DailyTime time, const EventSender& sender,
                        std::stop_token stop) {
  while (true) {
    const std::int64_t wait = next_daily_run(time.hour, time.minute);
    log_info(kTarget,
             "Scheduler: regla '{}' programada a las {:02}:{:02} — próxima ejecución en {}s",
             rule.rule_id, time.hour, time.minute, wait);
    if (!sleep_or_stop(std::chrono::seconds(wait), stop)) return;
    log_info(kTarget, "Scheduler: disparando sync programada para regla '{}' ({:02}:{:02})",
             rule.rule_id, time.hour, time.minute);
    if (auto sent = sender->send(trigger_event(rule), stop); !sent) {
      if (!stop.stop_requested())
        log_error(kTarget, "Scheduler: error enviando evento programado: {}", sent.error());
      return;
    }
    // Past the minute that just fired before the next computation.
    if (!sleep_or_stop(std::chrono::seconds(61), stop)) return;
  }
}

std::jthread spawn_interval_trigger(const TimerRule& rule, const EventSender& sender) {
  return std::jthread([rule, sender](std::stop_token stop) {
    interval_trigger_task(rule, rule.mode.interval_minutes, sender, stop);
  });
}

std::optional<std::jthread> spawn_daily_trigger(const TimerRule& rule, const EventSender& sender) {
  const std::optional<DailyTime> time = parse_daily_time(rule.mode.schedule);
  if (!time) {
    log_warn(kTarget, "Scheduler: expresión de horario inválida '{}' para regla '{}' — se espera HH:MM",
             rule.mode.schedule, rule.rule_id);
    return std::nullopt;
  }
  return std::jthread([rule, time = *time, sender](std::stop_token stop) {
    daily_trigger_task(rule, time, sender, stop);
  });
}

Scheduler start_scheduler(const std::vector<TimerRule>& rules, const EventSender& sender) {
  Scheduler scheduler;
  for (const TimerRule& rule : rules) {
    if (rule.mode.kind == SyncModeKind::Interval) {
      scheduler.timers.push_back(spawn_interval_trigger(rule, sender));
      ++scheduler.count;
    } else if (rule.mode.kind == SyncModeKind::Scheduled) {
      if (auto timer = spawn_daily_trigger(rule, sender)) scheduler.timers.push_back(std::move(*timer));
      ++scheduler.count;
    }
  }
  if (scheduler.count != 0) {
    log_info(kTarget, "Scheduler: {} timers activos (intervalo + programado)", scheduler.count);
  }
  return scheduler;
}

}  // namespace vk
