// Who may use the bot: the approved ids of `telegram_allowed_ids`.
#include <charconv>

#include <fmt/format.h>

#include "inbox/telegram_adapter/telegram_adapter.h"
#include "lib/text.h"
#include "storage/settings.h"

namespace vk::telegram {

namespace {

constexpr std::string_view kAllowedKey = "telegram_allowed_ids";

// One optional sign, then ASCII digits only, within 64 bits.
std::optional<std::int64_t> read_id(std::string_view piece) {
  std::string_view digits = piece;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // Refuses empty text and a lone sign, and so makes piece.front() below valid.
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  // from_chars takes a "-" but not a "+".
  std::string_view number = piece.front() == '+' ? digits : piece;
  std::int64_t id = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
  // An id beyond 64 bits, such as 9223372036854775808, comes back as a range error and is refused,
  // not clipped.
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return id;
}

}  // namespace

// Pieces that are not ids are skipped without an error: "12, x, -7" gives 12 and -7.
std::vector<std::int64_t> parse_allowed_ids(std::string_view text) {
  std::vector<std::int64_t> ids;
  while (true) {
    const std::size_t comma = text.find(',');
    // With no comma left, substr(0, npos) takes the rest, so the last piece is read before the
    // loop ends.
    if (auto id = read_id(trim(text.substr(0, comma)))) ids.push_back(*id);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return ids;
}

// A list without a readable id allows nobody.
bool is_allowed_user(std::string_view allowed_ids, std::int64_t user_id) {
  for (std::int64_t id : parse_allowed_ids(allowed_ids))
    if (id == user_id) return true;
  return false;
}

// True means the id was added, false that it was already listed and nothing was written.
Result<bool> add_allowed_user(Database& db, std::int64_t user_id) {
  auto stored = get_setting(db, kAllowedKey);
  // Stopping here keeps a failed read from passing as an empty list, which the write below would
  // then store over the approved ids.
  if (!stored) return fail(fmt::format("Error leyendo telegram_allowed_ids: {}", stored.error()));
  std::vector<std::int64_t> ids = parse_allowed_ids(stored->value_or(""));
  for (std::int64_t id : ids)
    if (id == user_id) return false;
  ids.push_back(user_id);
  // Writes the parsed ids back, so skipped pieces disappear: "12, x" plus 7 becomes "12,7".
  if (auto written = set_setting(db, kAllowedKey, fmt::format("{}", fmt::join(ids, ","))); !written)
    return fail(fmt::format("Error saving telegram user: {}", written.error()));
  return true;
}

}  // namespace vk::telegram
