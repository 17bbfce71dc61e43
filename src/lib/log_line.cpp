// The standard-output line of every event:
// "<UTC time> <level, 5 wide> <target>: <message>".

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <cstdio>
#include <mutex>
#include <string_view>

#include "lib/logging_internal.h"
#include "lib/time.h"

namespace vk::logging_detail {
namespace {

constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

struct LevelStyle {
  std::string_view label;
  std::string_view colour;
};

// The labels are padded to five characters so that the targets line up. Critical has no case of
// its own and prints as ERROR, like err.
LevelStyle style_of(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return {"TRACE", "\x1b[35m"};
    case spdlog::level::debug:
      return {"DEBUG", "\x1b[34m"};
    case spdlog::level::info:
      return {" INFO", "\x1b[32m"};
    case spdlog::level::warn:
      return {" WARN", "\x1b[33m"};
    default:
      return {"ERROR", "\x1b[31m"};
  }
}

void append(spdlog::memory_buf_t& dest, std::string_view text) {
  dest.append(text.data(), text.data() + text.size());
}

class LineFormatter final : public spdlog::formatter {
 public:
  explicit LineFormatter(bool colours) : colours_(colours) {}

  // The target is read from the logger name, where the logger puts it for each event. Target and
  // message are views into the record, so nothing is copied before it reaches `dest`. The dim span
  // covers the target and its colon together, which is why it is written by hand here; without
  // colours the line holds no escape codes at all.
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    const LevelStyle style = style_of(msg.level);
    const std::string_view target(msg.logger_name.data(), msg.logger_name.size());
    const std::string_view message(msg.payload.data(), msg.payload.size());
    styled(dest, kDim, rfc3339_utc_micros(msg.time));
    append(dest, " ");
    styled(dest, style.colour, style.label);
    append(dest, " ");
    if (colours_) append(dest, kDim);
    append(dest, target);
    append(dest, ":");
    if (colours_) append(dest, kReset);
    append(dest, " ");
    append(dest, message);
    append(dest, "\n");
  }

  // spdlog asks for a clone when several sinks need a formatter each; the colour choice has to
  // travel with it.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>(colours_);
  }

 private:
  // Each coloured piece ends with its own reset, so a colour cannot run on into the message or the
  // next line.
  void styled(spdlog::memory_buf_t& dest, std::string_view colour, std::string_view text) const {
    if (colours_) append(dest, colour);
    append(dest, text);
    if (colours_) append(dest, kReset);
  }

  bool colours_;
};

// The base class's mutex keeps lines of concurrent events whole.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LineSink(std::FILE* out) : out_(out) {}

 protected:
  // Runs with the base class's mutex held. The line is built in memory first and handed over in
  // one write, instead of piece by piece.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t line;
    formatter_->format(msg, line);
    std::fwrite(line.data(), 1, line.size(), out_);
    // Flushed per line so a pipe or a crash loses nothing already logged.
    std::fflush(out_);
  }

  void flush_() override { std::fflush(out_); }

 private:
  std::FILE* out_;
};

}  // namespace

// The formatter has to be set here: a base_sink starts with spdlog's default pattern, which would
// print another layout. The sink does not close `out`, so the stream must stay open for as long as
// the sink is used.
std::shared_ptr<spdlog::sinks::sink> make_line_sink(std::FILE* out, bool colours) {
  auto sink = std::make_shared<LineSink>(out);
  sink->set_formatter(std::make_unique<LineFormatter>(colours));
  return sink;
}

}  // namespace vk::logging_detail
