/*
 * Turns folder exclusions into rclone "--filter" arguments, two per rule: the flag and its
 * pattern. The order of the rules is kept, because rclone lets the first matching filter decide.
 */
#include "lib/files.h"
#include "rclone/arguments.h"

namespace vk {
namespace {

// rclone's glob characters, and its escape character itself.
std::string escaped_glob(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}')
      out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::vector<std::string> copy_filter_args(const std::vector<CopyExclusion>& exclusions) {
  std::vector<std::string> args;
  for (const CopyExclusion& rule : exclusions) {
    std::string glob = rule.relative.empty() ? "/**" : "/" + escaped_glob(rule.relative) + "/**";
    args.push_back("--filter");
    args.push_back((rule.keep ? "+ " : "- ") + glob);
  }
  return args;
}

std::vector<std::string> own_folder_filter_args(const std::filesystem::path& folder) {
  // A folder that cannot be resolved is still compared, by its path as given.
  const std::filesystem::path resolved = resolved_path(folder).value_or(folder).lexically_normal();
  return copy_filter_args(OwnFolders::current().copy_exclusions(resolved));
}

}  // namespace vk
