// The organisation plan's text form and its message.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "inbox/telegram_adapter/organize.h"

namespace vk::telegram {

namespace {

// Gives a plan its two forms, compact JSON and a MarkdownV2 message. The message lists files by
// folder, each with a marker and a percentage taken from its confidence, and opens with totals
// from plan_file_count. When that count is 0, a hint about sync rules takes the place of the list.
constexpr std::size_t kLinesPerFolder = 3;

}  // namespace

Result<std::string> serialize_organize_plan(const OrganizePlan& plan) { return write_compact(plan); }

std::int32_t confidence_percent(double confidence) {
  const double product = confidence * 100.0;
  // NaN fails both range comparisons below and would reach the cast, so it is caught first.
  if (std::isnan(product)) return 0;
  constexpr double lo = std::numeric_limits<std::int32_t>::min();
  constexpr double hi = std::numeric_limits<std::int32_t>::max();
  if (product <= lo) return std::numeric_limits<std::int32_t>::min();
  if (product >= hi) return std::numeric_limits<std::int32_t>::max();
  // 0.29 × 100 is slightly below 29 in binary floating point, so it shows as 28.
  return static_cast<std::int32_t>(std::trunc(product));
}

std::string_view confidence_marker(double confidence) {
  // Compares the confidence itself, not the percentage: 0.799 shows 79 with "⚠️".
  if (confidence >= 0.8) return "✅";
  if (confidence >= 0.5) return "⚠️";
  return "❓";
}

std::size_t plan_file_count(const OrganizePlan& plan) {
  std::size_t n = 0;
  for (const auto& [folder, entries] : plan) n += entries.size();
  return n;
}

std::string organize_plan_text(std::size_t inbox_files, const OrganizePlan& plan) {
  const std::size_t classified = plan_file_count(plan);
  std::string text = fmt::format(
      "📋 *Plan de organización*\n\n📥 Archivos en Inbox: {}\n📤 A organizar: {}\n\n", inbox_files, classified);
  if (classified == 0) {
    text += "❌ No se pudieron clasificar archivos\\. Verifica que hayas creado reglas de sync\\.";
    return text;
  }
  for (const auto& [folder, entries] : plan) {
    text += fmt::format("📁 `{}`\n", escape_code_span(folder));
    // Five files give three lines and "y 2 más". The percentage is escaped too, because a negative
    // one holds a "-", which MarkdownV2 reserves.
    for (std::size_t i = 0; i < entries.size() && i < kLinesPerFolder; ++i)
      text += fmt::format("   {} {} \\({}%\\)\n", confidence_marker(entries[i].confidence),
                          escape_markdown_v2(entries[i].name),
                          escape_markdown_v2(std::to_string(confidence_percent(entries[i].confidence))));
    if (entries.size() > kLinesPerFolder)
      text += fmt::format("   \\.\\.\\. y {} más\n", entries.size() - kLinesPerFolder);
    text += "\n";
  }
  return text;
}

}  // namespace vk::telegram
