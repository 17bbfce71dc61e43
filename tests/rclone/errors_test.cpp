#include "rclone/errors.h"

#include <gtest/gtest.h>

namespace vk {
namespace {

TEST(ExtractRcloneErrors, FirstErrorLineElseLastThreeLines) {
  struct Case {
    std::string log;
    std::string expected;
  };
  const Case cases[] = {
      {"INFO start\n  2024 ERROR : a: boom \t\nFailed to copy: x\n", "2024 ERROR : a: boom"},
      {"NOTICE\nFailed to copy: x\r\nERROR later\n", "Failed to copy: x"},
      {"error in lower case\nfailed too\n", "error in lower case\nfailed too"},
      {"one\ntwo\nthree\nfour\n", "two\nthree\nfour"},
      {"a\r\nb\r\n", "a\nb"},
      {"  keeps blanks  \n", "  keeps blanks  "},
      {"", ""},
      {"\n", ""},
      {"\xe3\x80\x80"
       "ERROR : wide blanks\xc2\xa0\n",
       "ERROR : wide blanks"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_rclone_errors(c.log), c.expected) << c.log;
}

TEST(IsAuthError, MatchesAccessFailuresInAnyCase) {
  struct Case {
    std::string text;
    bool expected;
  };
  const Case cases[] = {
      {"Error 401: Unauthorized", true},
      {"googleapi: Error 403: Forbidden, quotaExceeded", true},
      {"TOKEN EXPIRED", true},
      {"Request had invalid authentication credentials.", true},
      {"Error 403: insufficientScopes", true},
      {"The granted scopes do not give access to all of the requested spaces", true},
      {"copy foto_401.jpg: i/o error", true},    // a status number anywhere counts
      {"copy foto_4013.jpg: i/o error", false},  // but not inside a longer number
      {"dial tcp 127.0.0.1:54013->127.0.0.1:4030: i/o timeout", false},
      {"UNAUTHORIZED", true},
      {"the token is invalid", false},
      {"directory not found", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_auth_error(c.text), c.expected) << c.text;
}

TEST(HumanizeRcloneError, FirstMatchingFamilyWins) {
  const std::string expired =
      "La conexión con tu nube ha caducado. Reconéctala desde el panel de destinos.";
  const std::string denied = "No tienes permisos para acceder a esta carpeta o archivo.";
  const std::string full =
      "El almacenamiento de destino está lleno. Libera espacio o añade otra cuenta.";
  const std::string missing =
      "La carpeta o archivo de destino ya no existe. Revisa la configuración.";
  const std::string connection = "Problema de conexión. Se reintentará automáticamente.";
  const std::string limited =
      "El proveedor está limitando las solicitudes. Se reintentará más despacio.";
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"Token has expired", expired},
      {"oauth2: token expired and refresh failed", expired},
      {"to\xe2\x84\xaa"
       "en expired",
       expired},  // Kelvin sign lower-cases to k
      {"PERMISSION DENIED", denied},
      {"Access Denied by server", denied},
      {"write: disk full", full},
      {"no space left on device", full},
      {"googleapi: Error 403: Forbidden, quotaExceeded", full},
      {"directory not found", missing},
      {"HTTP 404", missing},
      {"dial tcp: i/o timeout", connection},
      // A port holding the digits of a status is no status.
      {"Put \"http://127.0.0.1:8080/x\": read tcp 127.0.0.1:40412->127.0.0.1:8080: i/o timeout",
       connection},
      {"net/http: timeout awaiting response headers (Client.Timeout 60s, 4294 bytes)", connection},
      {"404", missing},
      {"connection reset; HTTP 429", connection},
      {"rate limit exceeded", limited},
      {"429 Too Many Requests", limited},
      {"the token is invalid", "Error durante la sincronización: the token is invalid"},
      {"Error 401: Unauthorized", "Error durante la sincronización: Error 401: Unauthorized"},
      {"", "Error durante la sincronización: "},
  };
  for (const auto& c : cases) EXPECT_EQ(humanize_rclone_error(c.text), c.expected) << c.text;
}

TEST(HumanizeRcloneError, DetailIsCutAt200BytesOfWholeCharacters) {
  const std::string prefix = "Error durante la sincronización: ";
  const std::string long_text(500, 'x');
  EXPECT_EQ(humanize_rclone_error(long_text), prefix + std::string(200, 'x'));

  // "ó" takes bytes 200 and 201: the cut moves back before it.
  const std::string split = std::string(199, 'x') + "\xc3\xb3" + "yyy";
  EXPECT_EQ(humanize_rclone_error(split), prefix + std::string(199, 'x'));

  const std::string exact = std::string(198, 'x') + "\xc3\xb3" + "yyy";
  EXPECT_EQ(humanize_rclone_error(exact), prefix + std::string(198, 'x') + "\xc3\xb3");
}

}  // namespace
}  // namespace vk
