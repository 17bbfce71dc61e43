// `install_desktop_update`: download into a private folder, verification of
// the publisher's Ed25519 signature, and the start of the installer.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "desktop_update/desktop_update.h"
#include "desktop_update/http_fetch.h"
#include "lib/files.h"
#include "lib/owned_thread.h"
#include "lib/text.h"

// POSIX leaves this declaration to the program. launch_installer passes it on, so the installer
// starts with this program's environment.
extern char** environ;

namespace vk {
namespace {

constexpr std::size_t kEd25519KeySize = 32;
constexpr std::size_t kEd25519SignatureSize = 64;

// Reads two digits at a time into one byte, in either case: "1f" gives 1 * 16 + 15 = 31. Empty
// text gives an empty vector, not an error, so the caller has to check the length.
Result<std::vector<unsigned char>> decode_hex(std::string_view hex) {
  // An even length is what keeps hex[i + 1] below inside the text.
  if (hex.size() % 2 != 0) return fail("longitud impar");
  std::vector<unsigned char> out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return fail("carácter no hexadecimal");
    out.push_back(static_cast<unsigned char>(hi * 16 + lo));
  }
  return out;
}

// Why the signature is refused, or nothing when it verifies.
std::optional<std::string> signature_problem(std::string_view public_key_hex,
                                             std::string_view data, std::string_view signature) {
  // A missing key gets its own message, apart from a malformed one. Either way the answer is a
  // refusal, so a build without a key installs nothing.
  if (public_key_hex.empty()) return "esta compilación no tiene clave pública del editor";
  auto key = decode_hex(public_key_hex);
  if (!key || key->size() != kEd25519KeySize)
    return "la clave pública del editor de esta compilación no es válida";
  if (signature.size() != kEd25519SignatureSize)
    return fmt::format("la firma tiene {} bytes en lugar de {}", signature.size(),
                       kEd25519SignatureSize);
  // Both OpenSSL objects are owned from here, so each early return below frees them. The raw key
  // call reads exactly the 32 bytes checked above.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()),
      &EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!pkey || !ctx) return "no se pudo preparar la verificación";
  // Ed25519 does its own hashing, so the digest argument has to stay null, and the whole message
  // goes into a single EVP_DigestVerify call instead of update steps.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return "no se pudo preparar la verificación";
  const int verified = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
      reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // Only 1 means verified. Zero is a mismatch and other values are errors, so a plain non-zero
  // test would accept a failed verification.
  if (verified != 1) return "la firma no corresponde al instalador ni a la clave del editor";
  return std::nullopt;
}

// Makes `dir` a directory of ours that nobody else can enter.
Result<void> private_dir(const std::filesystem::path& dir) {
  // An entry that already exists is no failure yet; the checks below decide whether it can be
  // used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link fails the directory test instead of being
  // followed.
  if (::lstat(dir.c_str(), &info) != 0) return fail(os_error(errno));
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("{} no es una carpeta", dir.string()));
  if (info.st_uid != ::geteuid())
    return fail(fmt::format("{} pertenece a otro usuario", dir.string()));
  // The mode given to mkdir counts only for a new folder. An older one with 0755 has 0755 & 077 =
  // 055 left for others, and is narrowed to 0700 here.
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(os_error(errno));
  return {};
}

// Works from the outside in, because mkdir makes one level at a time. For
// /home/u/.cache/Veltrimak/updates, everything down to .cache is created with ordinary
// permissions, then Veltrimak and updates go through private_dir in that order.
Result<void> prepare_updates_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return fail("no hay carpeta de usuario para las actualizaciones");
  std::error_code error;
  if (dir.has_parent_path() && dir.parent_path().has_parent_path())
    std::filesystem::create_directories(dir.parent_path().parent_path(), error);
  // Still clear when the branch above was skipped, so a short path goes straight on to
  // private_dir.
  if (error) return fail(error.message());
  // The program's own folder and `updates` in it are private.
  if (dir.has_parent_path())
    if (auto made = private_dir(dir.parent_path()); !made) return made;
  return private_dir(dir);
}

// What actually landed on disk, so the signature is checked on the bytes
// that will run.
Result<std::string> read_back(int fd, std::size_t size) {
  std::string bytes(size, '\0');
  std::size_t done = 0;
  while (done < size) {
    // pread takes its own offset, so it does not matter that writing left the file position at the
    // end. It may return fewer bytes than asked, and the loop then goes on from `done`.
    ssize_t n = ::pread(fd, bytes.data() + done, size - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    // Zero before `size` is reached means the file ended early. That has no errno, hence the fixed
    // message.
    if (n <= 0) return fail(n < 0 ? os_error(errno) : "archivo más corto de lo escrito");
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

// Used for the installer and again for its signature, so each request has the whole download_total
// to itself, 1800 seconds by default.
update_http::FetchLimits download_limits(const UpdateHttpLimits& limits) {
  return {limits.connect_timeout, limits.read_timeout, limits.download_total};
}

// The detached signature beside the installer.
Result<std::string> fetch_signature(const std::string& download_url,
                                    const UpdateHttpLimits& limits) {
  auto body = update_http::get(download_url + ".sig", download_limits(limits));
  if (body) return std::move(*body);
  const auto& f = body.error();
  // A Status failure carries a number and no message, so it is worded apart from the other stages.
  if (f.stage == update_http::Stage::Status)
    return fail(fmt::format("firma del instalador no disponible (HTTP {})", f.status));
  return fail(fmt::format("firma del instalador no disponible: {}", f.message));
}

}  // namespace

InstallOptions default_install_options() {
  InstallOptions options;
  options.public_key_hex = VK_UPDATE_PUBLIC_KEY;
  std::filesystem::path cache;
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  const char* home = std::getenv("HOME");
  // Only absolute paths count: a relative XDG_CACHE_HOME is passed over in favour of HOME. If
  // neither is absolute, updates_dir stays empty and prepare_updates_dir refuses it.
  if (xdg != nullptr && xdg[0] == '/')
    cache = xdg;
  else if (home != nullptr && home[0] == '/')
    cache = std::filesystem::path(home) / ".cache";
  if (!cache.empty()) options.updates_dir = cache / "Veltrimak" / "updates";
  return options;
}

// Phase "Beta" with version "1.2.0" gives Veltrimak_Setup_beta_1_2_0.exe. A release from
// load_stored_release has had its version parsed, so that part holds only digits, dots and plus
// signs.
std::string installer_file_name(const DesktopUpdateManifest& release) {
  std::string phase;
  std::string_view trimmed = trim(release.phase);
  // The phase is parsed only when two versions are equal, so it can hold other text here. Anything
  // but ASCII letters and digits becomes "_", which keeps path separators out of the file name.
  for (std::size_t i = 0; i < trimmed.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(trimmed[i]);
    if (c >= 'A' && c <= 'Z') {
      phase += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      phase += static_cast<char>(c);
    } else if ((c & 0xC0) != 0x80) {
      phase += '_';  // one per character: continuation bytes add nothing
    }
  }
  std::string version(trim(release.version));
  for (char& c : version)
    if (c == '.') c = '_';
  return fmt::format("Veltrimak_Setup_{}_{}.exe", phase, version);
}

// The installer is fetched whole before the folder is touched, so a failed request leaves nothing
// on disk. The bytes then go to a temporary file, are read back and verified, and only afterwards
// get the final name.
Result<std::filesystem::path> download_installer(const DesktopUpdateManifest& release,
                                                 const InstallOptions& options) {
  auto body = update_http::get(release.download_url, download_limits(options.limits));
  if (!body) {
    const auto& f = body.error();
    switch (f.stage) {
      case update_http::Stage::NoResponse:
        return fail(fmt::format("UPDATE_DOWNLOAD_FAILED: {}", f.message));
      case update_http::Stage::Status: return fail(fmt::format("UPDATE_DOWNLOAD_HTTP_{}", f.status));
      case update_http::Stage::Body: return fail(fmt::format("UPDATE_DOWNLOAD_BYTES: {}", f.message));
    }
  }
  if (auto dir = prepare_updates_dir(options.updates_dir); !dir)
    return fail(fmt::format("UPDATE_DOWNLOAD_DIR: {}", dir.error()));

  const std::filesystem::path final_path = options.updates_dir / installer_file_name(release);
  // mkstemp creates the file exclusively (O_EXCL), so no planted file or
  // link is ever written through.
  std::string temp = (options.updates_dir / ".download-XXXXXX").string();
  // The call overwrites the X characters in `temp`, so later uses name the real file. It lies in
  // the same folder as final_path, as the rename below needs both on one file system.
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("UPDATE_DOWNLOAD_WRITE: {}", os_error(errno)));
  const auto discard = [&] {
    ::close(fd);
    ::unlink(temp.c_str());
  };
  auto written = write_all(fd, *body);
  // Flushed only after a complete write, so an earlier write error is the one reported.
  if (written && ::fsync(fd) != 0) written = fail(os_error(errno));
  if (!written) {
    discard();
    return fail(fmt::format("UPDATE_DOWNLOAD_WRITE: {}", written.error()));
  }
  auto on_disk = read_back(fd, body->size());
  if (!on_disk) {
    discard();
    return fail(fmt::format("UPDATE_DOWNLOAD_WRITE: {}", on_disk.error()));
  }
  auto signature = fetch_signature(release.download_url, options.limits);
  if (!signature) {
    discard();
    return fail(fmt::format("UPDATE_INSTALL_LAUNCH: firma rechazada: {}", signature.error()));
  }
  // Checks the bytes read back from the file, not the body in memory. The key and length tests in
  // signature_problem come first, so a wrong-sized signature never reaches OpenSSL.
  if (auto problem = signature_problem(options.public_key_hex, *on_disk, *signature)) {
    discard();
    return fail(fmt::format("UPDATE_INSTALL_LAUNCH: firma rechazada: {}", *problem));
  }
  // Execute permission is given only once the signature has verified. The descriptor has to be
  // closed before the launch, because Linux refuses to run a file that is still open for writing.
  if (::fchmod(fd, 0700) != 0 || ::close(fd) != 0) {
    // Saved before unlink, which may change errno.
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("UPDATE_DOWNLOAD_WRITE: {}", os_error(err)));
  }
  // Replaces an earlier download of the same release in one step.
  if (::rename(temp.c_str(), final_path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(fmt::format("UPDATE_DOWNLOAD_WRITE: {}", os_error(err)));
  }
  return final_path;
}

Result<void> launch_installer(const std::filesystem::path& path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The installer gets an empty standard input instead of sharing this program's.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // Standard output and error stay inherited; descriptors from 3 upwards are closed, so no other
  // open file or socket of this program stays with the installer.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // A signal mask survives exec. Without the empty one, signals blocked in the calling thread
  // would stay blocked in the installer.
  posix_spawnattr_setsigmask(&attr, &none);
  // A session of its own: the installer outlives this program, which exits
  // right after starting it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);

  // argv wants writable character pointers, so both strings are locals that live until posix_spawn
  // has returned.
  std::string program = path.string();
  std::string silent = "/S";
  char* argv[] = {program.data(), silent.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) return fail(fmt::format("UPDATE_INSTALL_LAUNCH: {}", os_error(rc)));
  // Not waited for; reaped in the background should this program live on.
  (void)spawn_background([pid](std::stop_token stop) {
    // On false the thread ends without calling waitpid, which would block for as long as the
    // installer runs.
    if (!wait_for_child_end(pid, stop)) return;
    int status = 0;
    // Repeats only when a signal interrupts the wait. The status is collected to clear the child's
    // process entry and is not looked at.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  return {};
}

Result<void> install_desktop_update(SharedDb& shared, const InstallOptions& options,
                                    const std::function<void(int)>& request_exit) {
  // Only the read of the stored release runs inside with_db; the download and the launch happen
  // after it has returned.
  auto release = with_db(shared, [](Database& db) { return load_stored_release(db); });
  if (!release) return fail(release.error());
  if (!*release) return fail("UPDATE_NOT_AVAILABLE");
  auto installer = download_installer(**release, options);
  if (!installer) return fail(installer.error());
  if (auto launched = launch_installer(*installer); !launched) return launched;
  // Reached only after a successful start, so a failure at any earlier step returns its error
  // without asking the program to exit. An empty callback is allowed.
  if (request_exit) request_exit(0);
  return {};
}

}  // namespace vk
