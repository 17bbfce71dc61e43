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

TEST(HumanizeRcloneError, FirstMatchingFamilyWins) {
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
      // rclone 1.60's local backend on a full file system, and WebDAV's status.
      {"ERROR : b.bin: Failed to copy: preallocate: file too big for remaining disk space",
       full},
      {"Failed to copy: 507 Insufficient Storage", full},
      {"HTTP 507", full},
      {"read 5070 bytes: connection reset", connection},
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

TEST(RcloneErrors, AnObjectThatIsNotThereIsToldApartByRclonesWordsNotItsName) {
  const std::string named[] = {"A:Espejo/not found.txt"};
  EXPECT_TRUE(says_object_missing(
      "Failed to deletefile: A:Espejo/x.txt is a directory or doesn't exist"));
  EXPECT_TRUE(says_object_missing("ERROR : x: directory not found"));
  EXPECT_FALSE(says_object_missing(
      "Failed to deletefile: A:Espejo/not found.txt: connection refused", named));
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

// Lines rclone 1.60 wrote against `rclone serve webdav` (down, read-only,
// silent) and a local remote, with the names the program passed.
struct BlankCase {
  std::string line;
  std::vector<std::string> names;
  std::string blanked;
};

const BlankCase kBlankCases[] = {
    // A remote spec quoted, its URL-encoded path inside a quoted URL.
    {"Failed to create file system for \"web:Copia/nota 404 ñ.txt\": read metadata failed: "
     "Propfind \"http://127.0.0.1:38123/Copia/nota%20404%20%C3%B1.txt\": dial tcp "
     "127.0.0.1:38123: connect: connection refused",
     {"web:Copia/nota 404 ñ.txt"},
     "Failed to create file system for …: read metadata failed: Propfind …: dial tcp "
     "127.0.0.1:38123: connect: connection refused"},
    // The spec as given, unquoted.
    {"Failed to deletefile: web:Copia/quota.txt is a directory or doesn't exist",
     {"web:Copia/quota.txt"},
     "Failed to deletefile: … is a directory or doesn't exist"},
    // The object of an ERROR line is the source's own name, never passed as such.
    {"2026/12/16 13:28:59 ERROR : quota.txt: Failed to copy: Not Found: 404 Not Found",
     {"/home/u/Docs/quota.txt", "ro:Copia/quota 2.txt"},
     "2026/12/16 13:28:59 ERROR : …: Failed to copy: Not Found: 404 Not Found"},
    {"ERROR : Attempt 1/1 failed with 1 errors and: read metadata failed: Propfind "
     "\"http://127.0.0.1:38125/dav/quota/a.txt\": net/http: timeout awaiting response headers",
     {"/home/u/Docs/a.txt", "dead:quota/a.txt"},
     "ERROR : …: read metadata failed: Propfind …: net/http: timeout awaiting response headers"},
    // A file below a folder the program passed, in the local file system's words.
    {"ERROR : sub/quota.txt: Failed to copy: failed to open source object: open "
     "/home/u/Docs/sub/quota.txt: permission denied",
     {"/home/u/Docs", "web:Copia"},
     "ERROR : …: Failed to copy: failed to open source object: open …: permission denied"},
    // Bytes that are no UTF-8: lossy in the text as given, escaped inside %q.
    {"Failed to create file system for \"web:Copia/bad\\xff 404.txt\": 404 Not Found",
     {"web:Copia/bad\xff 404.txt"},
     "Failed to create file system for …: 404 Not Found"},
    {"Failed to deletefile: web:Copia/bad\xef\xbf\xbd 404.txt is a directory or doesn't exist",
     {"web:Copia/bad\xff 404.txt"},
     "Failed to deletefile: … is a directory or doesn't exist"},
    // An unquoted URL; the provider's words and a quoted body stay.
    {"Put https://example.test/up/quota.bin failed: googleapi: Error 403: The user's Drive "
     "storage quota has been exceeded., storageQuotaExceeded",
     {},
     "Put … failed: googleapi: Error 403: The user's Drive storage quota has been exceeded., "
     "storageQuotaExceeded"},
    {"HTTP error 507 (507 Insufficient Storage) returned body: \"{\\\"error\\\":\\\"quota\\\"}\"",
     {},
     "HTTP error 507 (507 Insufficient Storage) returned body: \"{\\\"error\\\":\\\"quota\\\"}\""},
    // A short target folder is no name to blank by itself.
    {"ERROR : a.txt: Failed to copy: quota exceeded",
     {"dest:quota"},
     "ERROR : …: Failed to copy: quota exceeded"},
    {"", {"web:x"}, ""},
    // A server's body that repeats the request's path: one run from the
    // first of them; an unclosed quote leaves the rest of its line alone, the
    // next line's quoted path still goes.
    {"read metadata failed: /dav/Backup/f%20f.txt/dav/Backup/f%20f.txt/dav/Backup/f%20f.txt",
     {"H:Backup/f f.txt"},
     "read metadata failed: /dav/…"},
    {"body \"a/\\\" b\nthen \"x/y\"", {}, "body \"a/\\\" b\nthen …"},
};

TEST(BlankRcloneNames, NamesQuotedPathsUrlsAndErrorObjectsGo) {
  for (const BlankCase& c : kBlankCases)
    EXPECT_EQ(blank_rclone_names(c.line, c.names), c.blanked) << c.line;
}

TEST(HumanizeRcloneError, NamesDecideNothing) {
  struct Case {
    std::string text;
    std::vector<std::string> names;
    std::string expected;
  };
  const std::string refused =
      "Failed to create file system for \"web:Copia/quota.txt\": read metadata failed: Propfind "
      "\"http://127.0.0.1:38123/Copia/quota.txt\": dial tcp 127.0.0.1:38123: connect: "
      "connection refused";
  const Case cases[] = {
      {refused, {"web:Copia/quota.txt"}, connection},
      {"Failed to create file system for \"web:Copia/nota-404.txt\": Propfind "
       "\"http://127.0.0.1:38123/Copia/nota-404.txt\": dial tcp 127.0.0.1:38123: connect: "
       "connection refused",
       {"web:Copia/nota-404.txt"},
       connection},
      {"ERROR : quota.txt: Failed to copy: googleapi: Error 403: The user's Drive storage quota "
       "has been exceeded., storageQuotaExceeded",
       {"/home/u/quota.txt", "gd:Copia/quota.txt"},
       full},
      {"ERROR : a.txt: Failed to copy: Not Found: 404 Not Found",
       {"/home/u/a.txt", "ro:a.txt"},
       missing},
      // Family 7 shows rclone's own words, names included: the user sees which file.
      {"ERROR : quota.txt: Couldn't delete: Method Not Allowed: 405 Method Not Allowed",
       {"ro:Copia/quota.txt"},
       "Error durante la sincronización: ERROR : quota.txt: Couldn't delete: Method Not Allowed: "
       "405 Method Not Allowed"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(humanize_rclone_error(c.text, c.names), c.expected) << c.text;
  // The whole text still tells of lost access: one token repair for "x-401.pdf".
  EXPECT_TRUE(is_auth_error("ERROR : x-401.pdf: Failed to copy: i/o error"));
}

}  // namespace
}  // namespace vk
