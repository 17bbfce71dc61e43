/*
 * Sorts rclone's English failure texts into families and picks the Spanish sentence for each. A
 * text has its names blanked, is lower-cased and runs through one constant table of rules; the
 * family found then leads back to its sentence in that table. The questions about a missing object
 * or a full target reuse that path, those about `about` compare single lines, and the OAuth check
 * reads the text unblanked.
 */
#include "rclone/errors.h"

#include <array>
#include <vector>

#include "lib/text.h"
#include "rclone/text.h"

namespace vk {
namespace {

using rclone_text::contains;
using rclone_text::contains_any;

// `matches` expects text that is already lower-cased, so its needles must be written in lower
// case. It is a plain function pointer: a lambda put in the table cannot capture anything.
struct FamilyRule {
  AdviceFamily family;
  bool (*matches)(std::string_view lower);
  std::string_view advice;
};

// Tried in order; the first match wins, so a text naming both a connection
// problem and a rate limit is treated as a connection problem.
constexpr std::array<FamilyRule, 6> kFamilies = {{
    {AdviceFamily::TokenExpired,
     [](std::string_view t) { return contains(t, "token") && contains(t, "expire"); },
     "La conexión con tu nube ha caducado. Reconéctala desde el panel de destinos."},
    {AdviceFamily::NoPermission,
     [](std::string_view t) {
       return contains_any(t, {"permission denied", "access denied"});
     },
     "No tienes permisos para acceder a esta carpeta o archivo."},
    {AdviceFamily::StorageFull,
     [](std::string_view t) {
       // rclone's local backend says "file too big for remaining disk
       // space" when it cannot preallocate, WebDAV servers answer 507.
       return contains_any(t, {"disk full", "no space", "quota", "file too big for remaining disk space",
                               "insufficient storage", "507"});
     },
     "El almacenamiento de destino está lleno. Libera espacio o añade otra cuenta."},
    {AdviceFamily::NotFound,
     [](std::string_view t) {
       return contains_any(t, {"not found", "404"});
     },
     "La carpeta o archivo de destino ya no existe. Revisa la configuración."},
    {AdviceFamily::Connection,
     [](std::string_view t) {
       return contains_any(t, {"timeout", "connection"});
     },
     "Problema de conexión. Se reintentará automáticamente."},
    {AdviceFamily::RateLimited,
     [](std::string_view t) {
       return contains_any(t, {"rate limit", "429", "too many"});
     },
     "El proveedor está limitando las solicitudes. Se reintentará más despacio."},
}};

constexpr std::size_t kDetailBytes = 200;

}  // namespace

std::string extract_rclone_errors(std::string_view log) {
  std::vector<std::string_view> lines = split_lines(log);
  for (std::string_view line : lines)
    if (rclone_text::is_error_line(line)) return std::string(trim(line));
  std::string out;
  std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

// Independent of the advice families: "403 Forbidden" counts as an access problem here, yet no
// family rule matches it, so its advice is the general one of `Other`.
bool is_auth_error(std::string_view text) {
  return contains_any(rclone_text::lower_for_matching(text),
                      {"401", "unauthorized", "invalid authentication credentials", "token expired",
                       "403", "insufficientscopes", "the granted scopes do not give access"});
}

AdviceFamily advice_family(std::string_view blanked) {
  const std::string lower = rclone_text::lower_for_matching(blanked);
  for (const FamilyRule& rule : kFamilies)
    if (rule.matches(lower)) return rule.family;
  return AdviceFamily::Other;
}

// The second test stands outside the families: "is a directory or doesn't exist" matches no rule,
// so this returns true while `advice_family` gives `Other`.
bool says_object_missing(std::string_view text, std::span<const std::string> names,
                         std::span<const std::string> objects) {
  const std::string blanked = blank_rclone_names(text, names, objects);
  return advice_family(blanked) == AdviceFamily::NotFound ||
         contains(rclone_text::lower_for_matching(blanked), "doesn't exist");
}

// Follows the table's order: "access denied: quota exceeded" is taken by `NoPermission` first, so
// the answer here is false.
bool says_out_of_room(std::string_view text, std::span<const std::string> names,
                      std::span<const std::string> objects) {
  return advice_family(blank_rclone_names(text, names, objects)) == AdviceFamily::StorageFull;
}

namespace {

// Whether one line of rclone's text, with `names` blanked, its log date left
// out and lower-cased, is what `says` looks for.
template <class Says>
bool some_line_says(std::string_view text, std::span<const std::string> names, Says says) {
  // Must stay alive through the loop, since the lines are views into it.
  const std::string blanked = blank_rclone_names(text, names);
  for (std::string_view line : split_lines(blanked)) {
    const std::string said =
        rclone_text::lower_for_matching(trim(rclone_text::after_log_date(line).value_or(line)));
    if (says(std::string_view(said))) return true;
  }
  return false;
}

}  // namespace

bool says_about_unsupported(std::string_view text, std::span<const std::string> names) {
  return some_line_says(text, names, [](std::string_view said) {
    // Both ends are fixed and the middle is left free, because the remote's name stands there.
    return said.starts_with("failed to about: ") && said.ends_with(" doesn't support about");
  });
}

bool says_about_folder_missing(std::string_view text, std::span<const std::string> names) {
  return some_line_says(text, names, [](std::string_view said) {
    return said == "failed to about: about call failed: directory not found";
  });
}

// Has to stay in step with the sentences in `kFamilies`: the two that say "Se reintentará" belong
// to these families, and a new one promising a retry needs its family added here.
bool advice_promises_retry(AdviceFamily family) {
  return family == AdviceFamily::Connection || family == AdviceFamily::RateLimited;
}

std::string humanize_rclone_error(std::string_view text, std::span<const std::string> names,
                                  std::span<const std::string> objects) {
  return advice_for(advice_family(blank_rclone_names(text, names, objects)), text);
}

std::string advice_for(AdviceFamily family, std::string_view text) {
  // `Other` has no rule in the table, so it falls through to the general sentence; for the other
  // families `text` goes unused.
  for (const FamilyRule& rule : kFamilies)
    if (rule.family == family) return std::string(rule.advice);
  return "Error durante la sincronización: " + std::string(utf8_prefix(text, kDetailBytes));
}

}  // namespace vk
