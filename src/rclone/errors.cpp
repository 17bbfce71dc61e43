#include "rclone/errors.h"

#include <array>
#include <initializer_list>
#include <vector>

#include "lib/text.h"
#include "rclone/text.h"

namespace vk {
namespace {

using rclone_text::contains;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An HTTP status number stands alone: the "404" inside a longer number
// (a port such as 127.0.0.1:40412 in a timeout line, a byte count) is no
// status, and taking it for one turns a connection problem into a missing
// folder, which is never tried again.
bool contains_code(std::string_view text, std::string_view code) {
  for (std::size_t at = text.find(code); at != std::string_view::npos;
       at = text.find(code, at + 1)) {
    const std::size_t end = at + code.size();
    if ((at == 0 || !is_digit(text[at - 1])) && (end == text.size() || !is_digit(text[end])))
      return true;
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles) {
    const bool code = !needle.empty() && is_digit(needle.front());
    if (code ? contains_code(text, needle) : contains(text, needle)) return true;
  }
  return false;
}

struct AdviceFamily {
  bool (*matches)(std::string_view lower);
  std::string_view advice;
};

// Tried in order; the first match wins, so a text naming both a connection
// problem and a rate limit is treated as a connection problem.
constexpr std::array<AdviceFamily, 6> kFamilies = {{
    {[](std::string_view t) { return contains(t, "token") && contains(t, "expire"); },
     "La conexión con tu nube ha caducado. Reconéctala desde el panel de destinos."},
    {[](std::string_view t) {
       return contains_any(t, {"permission denied", "access denied"});
     },
     "No tienes permisos para acceder a esta carpeta o archivo."},
    {[](std::string_view t) {
       return contains_any(t, {"disk full", "no space", "quota"});
     },
     "El almacenamiento de destino está lleno. Libera espacio o añade otra cuenta."},
    {[](std::string_view t) {
       return contains_any(t, {"not found", "404"});
     },
     "La carpeta o archivo de destino ya no existe. Revisa la configuración."},
    {[](std::string_view t) {
       return contains_any(t, {"timeout", "connection"});
     },
     "Problema de conexión. Se reintentará automáticamente."},
    {[](std::string_view t) {
       return contains_any(t, {"rate limit", "429", "too many"});
     },
     "El proveedor está limitando las solicitudes. Se reintentará más despacio."},
}};

constexpr std::size_t kDetailBytes = 200;

}  // namespace

std::string extract_rclone_errors(std::string_view log) {
  std::vector<std::string_view> lines = split_lines(log);
  for (std::string_view line : lines)
    if (contains(line, "ERROR") || contains(line, "Failed")) return std::string(trim(line));
  std::string out;
  std::size_t first = lines.size() > 3 ? lines.size() - 3 : 0;
  for (std::size_t i = first; i < lines.size(); ++i) {
    if (i > first) out.push_back('\n');
    out.append(lines[i]);
  }
  return out;
}

bool is_auth_error(std::string_view text) {
  return contains_any(rclone_text::lower_for_matching(text),
                      {"401", "unauthorized", "invalid authentication credentials", "token expired",
                       "403", "insufficientscopes", "the granted scopes do not give access"});
}

std::string humanize_rclone_error(std::string_view text) {
  const std::string lower = rclone_text::lower_for_matching(text);
  for (const AdviceFamily& family : kFamilies)
    if (family.matches(lower)) return std::string(family.advice);
  return "Error durante la sincronización: " + std::string(utf8_prefix(text, kDetailBytes));
}

}  // namespace vk
