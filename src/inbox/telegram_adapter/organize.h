// The organisation of the inbox: the plan that /organize builds from the
// folder suggestion of each received file, its text form carried by the
// "run everything" button, and the message that shows it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "inbox/telegram_adapter/telegram_adapter.h"
#include "records/translation_records.h"

namespace vk::telegram {

// Compact JSON; a confidence that is not finite is written as null.
Result<std::string> serialize_organize_plan(const OrganizePlan& plan);

// confidence × 100 as a 32-bit integer: the fraction dropped, values beyond
// the range held at its ends (such a cast is undefined in C++), 0 for NaN.
std::int32_t confidence_percent(double confidence);
// "✅" from 0.8, "⚠️" from 0.5, else "❓" (NaN included).
std::string_view confidence_marker(double confidence);

// The MarkdownV2 text of a plan over `inbox_files` files: three lines a
// folder, then "   ... y {} más".
std::string organize_plan_text(std::size_t inbox_files, const OrganizePlan& plan);

// The number of files the plan holds.
std::size_t plan_file_count(const OrganizePlan& plan);

}  // namespace vk::telegram
