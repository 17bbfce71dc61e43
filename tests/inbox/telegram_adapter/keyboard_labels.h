// A keyboard as one line of labels a row, " | " between buttons: easy to
// compare whole.
#pragma once

#include <string>
#include <vector>

#include "inbox/telegram_adapter/telegram_adapter.h"

namespace vk::test {

inline std::vector<std::string> keyboard_labels(const telegram::InlineKeyboard& keyboard) {
  std::vector<std::string> out;
  for (const auto& row : keyboard) {
    std::string line;
    for (const auto& button : row) line += (line.empty() ? "" : " | ") + button.text;
    out.push_back(line);
  }
  return out;
}

}  // namespace vk::test
