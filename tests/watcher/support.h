// Helpers of the watcher and file-index tests: a temp folder, the log lines
// at debug level, files written with content.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/logging.h"
#include "lib/logging_internal.h"

namespace vk::test {

inline std::filesystem::path make_temp_dir(std::string_view prefix) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
  if (mkdtemp(pattern.data()) == nullptr) return {};
  return std::filesystem::canonical(pattern);
}

inline void write_file(const std::filesystem::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
}

// Every log line at debug level goes to a file while the object lives.
class LogLines {
 public:
  explicit LogLines(const std::filesystem::path& dir) : file_(dir / "log.txt") {
    out_ = std::fopen(file_.c_str(), "w");
    logging_detail::reset_logging_for_test(out_);
    install_logging("debug", {});
  }
  ~LogLines() {
    logging_detail::reset_logging_for_test(stdout);
    if (out_ != nullptr) std::fclose(out_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // The lines so far, colour codes removed.
  std::vector<std::string> all() const {
    std::fflush(out_);
    static const std::regex escape("\x1b\\[[0-9;]*m");
    std::ifstream in(file_);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(std::regex_replace(line, escape, ""));
    }
    return lines;
  }

  // The lines that contain `needle`.
  std::vector<std::string> with(std::string_view needle) const {
    std::vector<std::string> found;
    for (std::string& line : all()) {
      if (line.find(needle) != std::string::npos) found.push_back(std::move(line));
    }
    return found;
  }

 private:
  std::filesystem::path file_;
  std::FILE* out_ = nullptr;
};

}  // namespace vk::test
