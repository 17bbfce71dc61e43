/*
 * Turns Spanish and English relative date words into a UTC day and passes any other text on in
 * lower case.
 */
#include <array>
#include <cstdint>
#include <utility>

#include "ai_engine/tools/tools.h"
#include "lib/text.h"
#include "lib/time.h"

namespace vk {
namespace {

// Words and how far back they reach; a month is 30 days, not a calendar one.
constexpr std::array<std::pair<std::string_view, std::uint64_t>, 8> kDateWords{{
    {"hoy", 0},
    {"today", 0},
    {"ayer", 86400},
    {"yesterday", 86400},
    {"last_week", 604800},
    {"semana_pasada", 604800},
    {"last_month", 2592000},
    {"mes_pasado", 2592000},
}};

}  // namespace

// Taking `now` as an argument makes the result repeatable: on 31 March "Mes_Pasado" gives 1 March,
// 30 days back.
std::string parse_date_range(std::string_view text, std::chrono::system_clock::time_point now) {
  std::string lowered = unicode_full_lower(text);
  for (const auto& [word, seconds] : kDateWords) {
    if (lowered != word) continue;
    // Without a date to show, the word itself is returned.
    if (auto date = utc_text_before(now, seconds, "%Y-%m-%d")) return *date;
    return lowered;
  }
  // Nothing is validated: unknown text reaches the query as it is.
  return lowered;
}

std::string parse_date_range(std::string_view text) {
  return parse_date_range(text, std::chrono::system_clock::now());
}

}  // namespace vk
