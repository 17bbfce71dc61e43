// `get_available_folders`: the rule folders and, on request, their first
// level of subfolders.
#include <algorithm>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "ai_engine/tools/tools_internal.h"
#include "lib/text.h"

namespace vk::tools_detail {
namespace {

namespace fs = std::filesystem;

// Real folders only (a link to one is not listed), with a name that is
// valid UTF-8 and starts with neither "$" nor "."; unreadable ones skipped.
void append_subfolders(const std::string& root, std::vector<std::string>& out) {
  std::error_code ec;
  fs::directory_iterator it(fs::path(root), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code status_ec;
    const fs::file_status status = it->symlink_status(status_ec);
    if (status_ec || !fs::is_directory(status)) continue;
    const std::string name = it->path().filename().string();
    if (name.empty() || name.front() == '$' || name.front() == '.' || !is_valid_utf8(name)) continue;
    out.push_back((fs::path(root) / name).string());
  }
}

}  // namespace

ToolResult get_available_folders_tool(const ToolCallContext& call) {
  const bool include_subdirs = bool_arg(call.params, "include_subdirs").value_or(false);
  const std::vector<std::string> roots = enabled_rule_folders(call.db);
  if (roots.empty()) {
    return succeeded(call.name, "No folders available. Create sync rules first.",
                     Json{{"folders", Json::array()},
                          {"count", 0},
                          {"note", "No sync rules configured. Create sync rules first."}});
  }
  std::vector<std::string> folders;
  for (const std::string& root : roots) {
    folders.push_back(root);
    if (include_subdirs) append_subfolders(root, folders);
  }
  std::sort(folders.begin(), folders.end());
  const std::size_t count = folders.size();
  Json list = to_value(folders);
  return succeeded(call.name, fmt::format("Found {} available folders ({} root)", count, roots.size()),
                   Json{{"folders", std::move(list)},
                        {"count", count},
                        {"root_count", roots.size()},
                        {"include_subdirs", include_subdirs}});
}

}  // namespace vk::tools_detail
