// The process-wide pipeline: one filter and, behind one spdlog logger, the
// standard-output layer and the event-log layer. The event's target travels
// as the record's logger name, so one logger serves every module.

#include "lib/logging.h"

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <vector>

#include "lib/logging_internal.h"
#include "lib/text.h"

namespace vk {
namespace logging_detail {
namespace {

// Derived from the spdlog logger to reach its protected log_it_, which takes a finished record and
// so allows another logger name for each event.
class TargetLogger final : public spdlog::logger {
 public:
  using spdlog::logger::logger;

  // The record only views `target` and `message`, so both must live until this returns; the sinks
  // run within the call. The level is checked up front, which is why log_it_ is told `true`.
  void log_for(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
    if (!should_log(level)) return;
    const spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), level,
                                       spdlog::string_view_t(message.data(), message.size()));
    log_it_(msg, true, tracer_.enabled());
  }
};

// Built once and then shared as const. A change of settings swaps in a whole new pipeline, so a
// thread still logging through the old one keeps it alive until it is done.
struct Pipeline {
  std::shared_ptr<TargetLogger> logger;
  std::shared_ptr<EventLogQueue> event_log;  // null without a database
};

// Never destroyed: threads and static destructors of other files may still
// log while the process exits.
struct LoggingState {
  // Guards every other field here; the filter level lives outside in an atomic.
  std::mutex mutex;
  std::shared_ptr<const Pipeline> pipeline;  // null until first needed
  // While set, install_logging and set_log_output change nothing; only the test reset clears it.
  bool installed = false;
  // Not cleared by the test reset, so repeated installs register the exit handler once.
  bool exit_hook = false;
  std::FILE* out = stdout;
  std::size_t queue_capacity = kEventLogQueueCapacity;
};

LoggingState& state() {
  static auto* const instance = new LoggingState;
  return *instance;
}

// Read on every event without the state's lock.
std::atomic<LogLevel> g_filter{LogLevel::Info};

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Off:
      break;
  }
  return spdlog::level::off;
}

// The caller holds the state's mutex, as the output and queue capacity are read from `s`. With an
// empty `write_row` no writer is started, `event_log` stays null and the line sink is the only
// one.
std::shared_ptr<const Pipeline> build_pipeline(LogLevel filter, EventRowWriter write_row,
                                               const LoggingState& s) {
  auto pipeline = std::make_shared<Pipeline>();
  std::vector<spdlog::sink_ptr> sinks{make_line_sink(s.out, colours_for(s.out))};
  if (write_row) {
    pipeline->event_log = start_event_log_writer(s.queue_capacity, std::move(write_row));
    sinks.push_back(make_db_log_layer(pipeline->event_log));
  }
  pipeline->logger = std::make_shared<TargetLogger>("veltrimak", sinks.begin(), sinks.end());
  pipeline->logger->set_level(to_spdlog(filter));
  // A failing output stays silent rather than reporting on standard error.
  pipeline->logger->set_error_handler([](const std::string&) {});
  return pipeline;
}

// Builds the default pipeline on the first event if none is there. The returned reference lets the
// caller log after the mutex is released, so a slow output does not hold up the state.
std::shared_ptr<const Pipeline> current_pipeline() {
  LoggingState& s = state();
  std::lock_guard lock(s.mutex);
  if (!s.pipeline) s.pipeline = build_pipeline(LogLevel::Info, {}, s);
  return s.pipeline;
}

// Unlike current_pipeline this builds nothing: before the first event, or without a row writer,
// the answer is null.
std::shared_ptr<EventLogQueue> current_event_log() {
  LoggingState& s = state();
  std::lock_guard lock(s.mutex);
  return s.pipeline ? s.pipeline->event_log : nullptr;
}

// The caller holds the state's mutex. The old writer must be told to stop, because its thread
// keeps its own reference to the queue and would not end just because the pipeline is let go.
void replace_pipeline(LoggingState& s, std::shared_ptr<const Pipeline> next) {
  if (s.pipeline && s.pipeline->event_log) stop_event_log_writer(*s.pipeline->event_log);
  s.pipeline = std::move(next);
}

}  // namespace

// Surrounding blanks and case do not matter: " Warn " gives Warn, while "warning" matches no name
// and gives Info.
LogLevel parse_log_filter(std::string_view text) {
  std::string name(trim_ascii(text));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F can be in a plain char.
  std::ranges::transform(name, name.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (name == "trace") return LogLevel::Trace;
  if (name == "debug") return LogLevel::Debug;
  if (name == "warn") return LogLevel::Warn;
  if (name == "error") return LogLevel::Error;
  if (name == "off") return LogLevel::Off;
  return LogLevel::Info;
}

bool colours_for(std::FILE* out) {
  // A null stream, or one without a descriptor, ends up below zero and gets no colours.
  const int fd = out == nullptr ? -1 : ::fileno(out);
  if (fd < 0 || ::isatty(fd) != 1) return false;
  const char* no_color = std::getenv("NO_COLOR");
  return no_color == nullptr || *no_color == '\0';
}

void reset_logging_for_test(std::FILE* out, std::size_t queue_capacity) {
  LoggingState& s = state();
  std::lock_guard lock(s.mutex);
  replace_pipeline(s, nullptr);
  s.installed = false;
  s.out = out;
  s.queue_capacity = queue_capacity;
  g_filter = LogLevel::Info;
}

}  // namespace logging_detail

using namespace logging_detail;

std::string escape_control_chars(std::string_view text) {
  const auto is_c1_lead = [&](std::size_t i) {
    return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
           static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(text[i + 1]) <= 0x9F;
  };
  const auto is_c0 = [](unsigned char c) { return c < 0x20 || c == 0x7F; };
  std::size_t first = 0;
  while (first < text.size() && !is_c0(static_cast<unsigned char>(text[first])) &&
         !is_c1_lead(first)) {
    ++first;
  }
  // Text without control characters, the usual case, is returned as a plain copy.
  if (first == text.size()) return std::string(text);

  std::string out(text.substr(0, first));
  out.reserve(text.size() + 16);
  for (std::size_t i = first; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    unsigned code = 0;
    if (is_c0(c)) {
      code = c;
    } else if (is_c1_lead(i)) {
      // U+0080 to U+009F are encoded as C2 and then a byte equal to the code point, so C2 85 gives
      // 0x85. The increment consumes that second byte; without it, it would be written again by
      // itself.
      code = static_cast<unsigned char>(text[++i]);
    } else {
      out.push_back(text[i]);
      continue;
    }
    switch (code) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += fmt::format("\\u{{{:02x}}}", code);
    }
  }
  return out;
}

void set_log_output(std::FILE* out) {
  LoggingState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.installed || out == nullptr) return;
  s.out = out;
  // Leaving no pipeline makes the next event build a default one on the new output.
  replace_pipeline(s, nullptr);
}

void install_logging(std::string_view filter, EventRowWriter write_row) {
  const LogLevel level = parse_log_filter(filter);
  LoggingState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.installed) return;
  try {
    // The new pipeline is complete before the old one is touched, so a throw while building leaves
    // the old one working and `installed` false, and a later call may try again.
    replace_pipeline(s, build_pipeline(level, std::move(write_row), s));
  } catch (...) {
    return;  // out of memory this early: the default pipeline stays
  }
  s.installed = true;
  // Events pass two gates, this filter and the logger's own level, so both must be set to the same
  // level.
  g_filter = level;
  if (!s.exit_hook) s.exit_hook = std::atexit([] { close_event_log(); }) == 0;
}

std::string log_filter_from_env() {
  const char* text = std::getenv("VELTRIMAK_LOG");
  return text != nullptr && *text != '\0' ? std::string(text) : std::string("info");
}

bool log_enabled(LogLevel level) {
  // Off is the highest value and would pass every filter, so it is refused as an event's level.
  // With the filter at Warn, Info compares lower and is dropped; with it at Off nothing passes. A
  // relaxed load is enough, as no other data is read on the strength of this value.
  return level != LogLevel::Off && level >= g_filter.load(std::memory_order_relaxed);
}

void log_event(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level)) return;
  try {
    // Texts from outside (file names, rule ids) reach messages raw; escaped
    // here, no one can forge a line or send codes to the terminal.
    current_pipeline()->logger->log_for(to_spdlog(level), escape_control_chars(target),
                                        escape_control_chars(message));
  } catch (...) {
    // Logging never throws into its caller.
  }
}

std::uint64_t dropped_event_log_count() {
  const auto queue = current_event_log();
  return queue ? event_log_drops(*queue) : 0;
}

// The state's mutex is already released when the wait begins, so other threads can go on logging
// to standard output meanwhile.
void close_event_log() {
  const auto queue = current_event_log();
  if (!queue) return;
  close_event_log_writer(*queue, std::chrono::steady_clock::now() + kExitDrainLimit);
}

// No deadline is passed, so this waits as long as the writer needs; without an event log it
// returns at once.
void flush_event_log() {
  if (const auto queue = current_event_log()) drain_event_log(*queue);
}

}  // namespace vk
