// `suggest_folder_for_file`: a vote of the indexed files whose names share
// the new file's keywords, and fixed category words when the vote says too
// little. What it offers is always an enabled rule's folder or a folder
// inside one, judged name by name.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>

#include "ai_engine/tools/tools_internal.h"
#include "lib/path_text.h"
#include "lib/text.h"
#include "storage/assistant_queries.h"

namespace vk {
namespace {

constexpr std::string_view kTool = "suggest_folder_for_file";

// Words are compared with this list exactly, so a word has to be in lower case before it is looked
// up.
constexpr std::array<std::string_view, 18> kStopWords = {
    "the", "and", "for", "new", "old", "tmp", "los", "las", "del",
    "con", "por", "una", "uno", "with", "from", "copy", "temp", "para"};

// A word counts anywhere inside the text, so "photo" is found in "/home/photos/2024". Nothing is
// lower-cased here; the callers pass text that already is.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// Whole-text equality, unlike `contains_any`: "doc" does not accept "docx", which therefore needs
// its own entry in a list.
bool is_one_of(std::string_view text, std::initializer_list<std::string_view> words) {
  return std::find(words.begin(), words.end(), text) != words.end();
}

// The directory above the last component by "/"; none for a bare name or
// the root.
std::optional<std::string_view> parent_of(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // Trailing slashes are gone by now, so the last slash really precedes the last component:
  // "/a/b/" gives "/a", not "/a/b".
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path == "/") return std::nullopt;
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  // An empty parent means the only slash was the leading one: "/b.txt" lies in the root.
  return parent.empty() ? std::string_view("/") : parent;
}

// ["a", "b"], with a quote or backslash inside a keyword escaped.
std::string quoted_list(const std::vector<std::string>& words) {
  // The list goes into the reasoning text, so two keywords "tax" and "2024" read as ["tax",
  // "2024"], and no keywords as [].
  std::string out = "[";
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (char c : words[i]) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "]";
}

// `folder` is one of `roots` or lies inside one, name by name.
bool inside_any(std::string_view folder, const std::vector<std::string>& roots) {
  // Blank entries of a comma list arrive here as empty text and are refused, as is an empty root
  // below.
  if (folder.empty()) return false;
  return std::any_of(roots.begin(), roots.end(), [&](const std::string& root) {
    return !root.empty() && path_within(std::string(folder), root);
  });
}

// The caller's folders that are the enabled rules' folders or inside one
// (no suggestion leads out of what is synced), else those rules' folders.
std::vector<std::string> candidate_folders(const tools_detail::ToolCallContext& call) {
  // Read before the argument is looked at, because the rules' folders are both the fallback and
  // the limit for what the caller may list.
  const std::vector<std::string> rule_folders = enabled_rule_folders(call.db);
  auto listed = tools_detail::text_arg(call.params, "available_folders");
  if (!listed) return rule_folders;
  std::vector<std::string> folders;
  std::string_view rest = *listed;
  for (;;) {
    const std::size_t comma = rest.find(',');
    // After the last comma `comma` is npos and the substring is the whole rest, so the final entry
    // is handled like the others. With rules on /a and /b, "/a, /x,/b" keeps /a and /b.
    const std::string_view folder = trim(rest.substr(0, comma));
    if (inside_any(folder, rule_folders)) folders.emplace_back(folder);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A list with no acceptable entry counts as no list. The result is therefore empty only when
  // there are no rule folders at all.
  return folders.empty() ? rule_folders : folders;
}

}  // namespace

// The length is in bytes, not characters, and the stop words are lower case, so `word` must be
// lower-cased first.
bool keyword_filter(std::string_view word) {
  return word.size() >= 3 &&
         std::find(kStopWords.begin(), kStopWords.end(), word) == kStopWords.end();
}

std::vector<std::string> filename_keywords(std::string_view filename) {
  // "Informe_Final-2024.pdf" gives informe, final and 2024. A name whose only period comes first,
  // such as ".profile", has an empty stem and gives no keywords.
  const std::size_t dot = filename.rfind('.');
  std::string_view stem = dot == std::string_view::npos ? filename : filename.substr(0, dot);
  std::vector<std::string> keywords;
  for (;;) {
    // Two separators in a row cut out an empty word, which `keyword_filter` drops by its length.
    const std::size_t cut = stem.find_first_of(" -._");
    std::string word = unicode_full_lower(stem.substr(0, cut));
    if (keyword_filter(word)) keywords.push_back(std::move(word));
    if (cut == std::string_view::npos) break;
    stem.remove_prefix(cut + 1);
  }
  return keywords;
}

// Folders are the outer loop and categories the inner one, so the order of the folders outweighs
// the confidence: "factura.pdf" against /docs and then /facturas gives /docs at 0.7, although the
// second would have matched at 0.8.
FolderSuggestion suggest_folder(std::string_view filename, const std::vector<std::string>& folders) {
  const std::size_t dot = filename.rfind('.');
  // Without a period the extension is empty and matches neither extension list; the name rules
  // further down can still match.
  const std::string extension =
      dot == std::string_view::npos ? std::string() : unicode_full_lower(filename.substr(dot + 1));
  const std::string name = unicode_full_lower(filename);
  for (const std::string& folder : folders) {
    // The whole path is searched, so a parent directory's name can satisfy a category as well as
    // the folder's own.
    const std::string path = unicode_full_lower(folder);
    if (is_one_of(extension, {"jpg", "png", "gif", "bmp", "jpeg", "webp", "tiff", "heic"}) &&
        contains_any(path, {"foto", "photo", "imagen", "image", "pic", "camera"}))
      return {folder, 0.7f, "Image file, found photo folder"};
    if (is_one_of(extension, {"pdf", "doc", "txt", "csv", "xls", "docx", "xlsx", "md"}) &&
        contains_any(path, {"doc", "document", "work", "trabajo"}))
      return {folder, 0.7f, "Document file, found documents folder"};
    if (contains_any(name, {"factura", "invoice"}) &&
        contains_any(path, {"factura", "invoice", "finance", "contabilidad"}))
      return {folder, 0.8f, "Invoice file, found matching folder"};
    // "ley" counts for the name only.
    if (contains_any(name, {"contrato", "contract", "legal", "ley"}) &&
        contains_any(path, {"legal", "contrato", "contract"}))
      return {folder, 0.8f, "Legal document, found legal folder"};
  }
  if (!folders.empty())
    return {folders.front(), 0.3f, "No strong match found, using first available folder"};
  return {"", 0.0f, "No folder available"};
}

namespace tools_detail {

ToolResult suggest_folder_tool(const ToolCallContext& call) {
  auto filename = text_arg(call.params, "filename");
  if (!filename || filename->empty()) return failed(kTool, "Filename is required");
  const std::vector<std::string> keywords = filename_keywords(*filename);
  const std::vector<std::string> folders = candidate_folders(call);
  // Having no folder is reported as a success with an empty suggestion, so the model receives
  // advice it can pass on instead of an error.
  if (folders.empty()) {
    return succeeded(kTool, "No folders available. Create sync rules first.",
                     Json{{"suggested_folder", ""},
                          {"confidence", 0.0},
                          {"reasoning",
                           "No folders available for classification. Create sync rules first."}});
  }

  // Votes are counted per keyword and path: a file found by two keywords gives its directory two
  // votes.
  std::map<std::string, std::int32_t> votes;
  for (const std::string& keyword : keywords) {
    auto paths = index_paths_with_name_like(call.db, "%" + keyword + "%");
    // A query that fails costs only its own keyword; the others still vote.
    if (!paths) continue;
    for (const std::string& path : *paths) {
      auto parent = parent_of(path);
      if (!parent) continue;
      // The vote goes to the directory that directly holds the file, which may be a subfolder of a
      // candidate. Directories outside the candidates get none, which keeps the suggestion within
      // the rules.
      if (inside_any(*parent, folders)) ++votes[std::string(*parent)];
    }
  }
  std::vector<std::pair<std::string, std::int32_t>> ranked(votes.begin(), votes.end());
  // The map yields its folders in path order and the stable sort keeps that order among equals, so
  // with three votes each /a comes before /b and the same index gives the same answer.
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });

  FolderSuggestion chosen;
  // A single vote is treated as chance. From two votes on, the category words are not consulted,
  // even if they would give a higher confidence.
  if (ranked.empty() || ranked.front().second <= 1) {
    chosen = suggest_folder(*filename, folders);
  } else {
    const auto& [folder, count] = ranked.front();
    // Ten votes or more mean full confidence: 4 votes give 0.4, and 25 are capped at 1.0.
    chosen = {folder, std::min(static_cast<float>(count) / 10.0f, 1.0f),
              fmt::format("Found {} similar file(s) in this folder based on keywords: {}", count,
                          quoted_list(keywords))};
  }
  // The percentage in float, as the confidence is: 0.7 shows 70, not 69.
  const float percent = chosen.confidence * 100.0f;
  std::string message = chosen.folder.empty()
                            ? std::string("Could not determine best folder")
                            : fmt::format("Suggested folder: {} (confidence: {}%)", chosen.folder,
                                          static_cast<std::int64_t>(percent));
  return succeeded(kTool, std::move(message),
                   Json{{"filename", *filename},
                        {"suggested_folder", chosen.folder},
                        {"confidence", to_value(chosen.confidence)},
                        {"reasoning", chosen.reasoning},
                        {"keywords_found", to_value(keywords)},
                        {"available_folders", to_value(folders)}});
}

}  // namespace tools_detail
}  // namespace vk
