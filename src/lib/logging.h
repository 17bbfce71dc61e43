// The logging pipeline: one line per event on standard output and, for WARN
// and ERROR, a row in `event_logs` written off the caller's thread.
//
// Targets are module paths (`zadurivud_ivo::storage::db`). Before
// `install_logging` runs, events go to standard output only, at level "info".
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vk {

enum class LogLevel { Trace, Debug, Info, Warn, Error, Off };

// Sends the line output to `out` instead of standard output (tools whose
// standard output is their answer). Only before install_logging.
void set_log_output(std::FILE* out);

// Stores one WARN or ERROR event (level "WARN" or "ERROR", target, message)
// as a row of the event log. It runs on the event-log writer's thread, never
// on the emitting one, and reports nothing: logging about the event log could
// only feed more events into it. The database layer provides it.
using EventRowWriter =
    std::function<void(std::string_view level, std::string_view target, std::string_view message)>;

// Installs the pipeline once: `filter` is a level name ("trace" … "error",
// "off"); anything unreadable means "info". `write_row` receives the WARN
// and ERROR events; empty means no event log. Later calls change nothing.
void install_logging(std::string_view filter, EventRowWriter write_row);

// The filter text of the environment variable VELTRIMAK_LOG, or "info".
std::string log_filter_from_env();

// What every message and target goes through before it is printed or stored:
// each control character (C0, DEL, and C1 when UTF-8 encoded) written as
// "\n", "\r", "\t" or "\u{XX}", everything else as it is, so a text from
// outside can neither start a line of its own nor reach the terminal raw.
std::string escape_control_chars(std::string_view text);

bool log_enabled(LogLevel level);
void log_event(LogLevel level, std::string_view target, std::string_view message);

// Events dropped by the event-log writer because its queue was full.
std::uint64_t dropped_event_log_count();
// Waits until the event-log writer has handled everything queued so far.
// At process exit queued rows get a short, bounded wait; the rest are lost.
void flush_event_log();
// The end of the event log: rows queued so far get at most 2 s to land, the
// writer stops (later WARN and ERROR events only reach standard output) and
// its thread is waited for. Runs by itself at process exit.
void close_event_log();

template <typename... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
            Args&&... args) {
  if (!log_enabled(level)) return;
  log_event(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_at(LogLevel::Error, target, format, std::forward<Args>(args)...);
}

}  // namespace vk
