#include "lib/watch_filter.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>

#include "lib/path_text.h"

namespace vk {
namespace {

// Folder metadata and thumbnails that desktops write on their own.
constexpr std::array<std::string_view, 12> kSystemNames = {
    "icon\r",          ".apdisk",         ".trashes",          "thumbs.db",
    ".ds_store",       ".fseventsd",      "desktop.ini",       "ehthumbs.db",
    ".spotlight-v100", ".temporaryitems", "ehthumbs_vista.db", ".documentrevisions-v100",
};

constexpr std::array<std::string_view, 12> kOfficeExtensions = {
    "doc", "xls", "ppt", "pdf", "odt", "ods", "odp", "txt", "csv", "docx", "xlsx", "pptx"};

constexpr std::array<std::string_view, 14> kStudentExtensions = {
    "docx", "doc", "xlsx", "xls", "pptx", "ppt",  "pdf",
    "odt",  "ods", "odp",  "txt", "md",   "epub", "djvu"};

constexpr std::array<std::string_view, 16> kDeveloperFolders = {
    "node_modules", ".git",  "target", "__pycache__", ".venv",  "venv",    ".env", "dist",
    "build",        ".next", ".nuxt",  "vendor",      ".cargo", ".gradle", "bin",  "obj"};

constexpr std::array<std::string_view, 20> kPhotoExtensions = {
    "raw", "cr2",  "cr3", "nef", "arw", "dng",  "raf",  "orf",  "jpg", "jpeg",
    "png", "tiff", "tif", "psd", "psb", "heic", "heif", "webp", "bmp", "svg"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

// Links followed, like any other open of the path.
bool is_plain_file(const std::filesystem::path& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

struct PathTexts {
  std::string name;  // empty when missing or not UTF-8
  std::string lower_name;
  std::string lower_ext;   // empty when there is none
  std::string lower_path;  // empty when no test of the filter reads it
};

// Whether one of the filter's tests reads the whole path: a folder copy
// asks this of every file, and lowering a long path costs more than the
// rest of the tests together.
bool reads_whole_path(const WatchFilter& filter) {
  return filter.filter_preset == "developer" || filter.filter_preset == "photography" ||
         !filter.custom_excludes.empty();
}

PathTexts texts_of(const std::filesystem::path& path, bool whole_path) {
  PathTexts texts;
  const std::optional<std::string> component = last_component(path);
  if (component && is_valid_utf8(*component)) {
    texts.name = *component;
    texts.lower_name = unicode_lower(texts.name);
    if (auto ext = name_extension(texts.name)) texts.lower_ext = unicode_lower(*ext);
  }
  if (whole_path) texts.lower_path = unicode_lower(lossy_path(path));
  return texts;
}

// The preset's tests of the whole lower-case path, which every path below
// a matching folder matches as well.
bool preset_path_filters(std::string_view preset, std::string_view lower_path) {
  if (preset == "developer") {
    return std::any_of(kDeveloperFolders.begin(), kDeveloperFolders.end(), [&](auto folder) {
      return contains(lower_path, "\\" + std::string(folder)) ||
             contains(lower_path, "/" + std::string(folder));
    });
  }
  if (preset == "photography") {
    return contains(lower_path, "previews") || contains(lower_path, "cache");
  }
  return false;
}

bool preset_filters(std::string_view preset, const PathTexts& t,
                    const std::filesystem::path& path) {
  if (preset == "office") {
    return is_plain_file(path) && !listed(kOfficeExtensions, t.lower_ext);
  }
  if (preset == "student") {
    return is_plain_file(path) && !listed(kStudentExtensions, t.lower_ext);
  }
  if (preset == "photography" && is_plain_file(path) && !listed(kPhotoExtensions, t.lower_ext))
    return true;
  return preset_path_filters(preset, t.lower_path);
}

bool pattern_filters(std::string_view pattern_text, const PathTexts& t) {
  const std::string pattern = unicode_lower(pattern_text);
  if (pattern.starts_with("*.")) return t.lower_ext == std::string_view(pattern).substr(2);
  return t.lower_name == pattern || contains(t.lower_path, pattern);
}

// A pattern's test of the whole lower-case path (not of the name alone).
bool pattern_path_filters(std::string_view pattern_text, std::string_view lower_path) {
  const std::string pattern = unicode_lower(pattern_text);
  return !pattern.starts_with("*.") && contains(lower_path, pattern);
}

}  // namespace

bool is_filtered(const WatchFilter& filter, const std::filesystem::path& path) {
  const PathTexts t = texts_of(path, reads_whole_path(filter));
  if (listed(kSystemNames, t.lower_name)) return true;
  if (t.name.starts_with("~$") || t.name.starts_with(".~lock.")) return true;
  if (preset_filters(filter.filter_preset, t, path)) return true;
  return std::any_of(filter.custom_excludes.begin(), filter.custom_excludes.end(),
                     [&](const std::string& pattern) { return pattern_filters(pattern, t); });
}

bool filters_everything_below(const WatchFilter& filter, const std::filesystem::path& folder) {
  const std::string lower_path = unicode_lower(lossy_path(folder));
  if (preset_path_filters(filter.filter_preset, lower_path)) return true;
  return std::any_of(
      filter.custom_excludes.begin(), filter.custom_excludes.end(),
      [&](const std::string& pattern) { return pattern_path_filters(pattern, lower_path); });
}

}  // namespace vk
