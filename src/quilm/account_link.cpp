/*
 * Links a Quilm account through consent in the browser and records which device holds the active
 * session. The plain path obtains tokens, looks up the email and compares the stored session with
 * this device. It then writes its own session or, if another device holds one, leaves the
 * encrypted tokens in a temporary file and fails with a structured conflict text. The forced path
 * picks those tokens up, or asks for consent again, queues a logout for the other session and
 * writes its own. That temporary file is the only state the two paths share locally.
 */
#include "quilm/account_link.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <future>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "crypto/crypto.h"
#include "lib/files.h"
#include "lib/logging.h"
#include "lib/text.h"
#include "quilm/drive.h"
#include "quilm/session_manager.h"

namespace vk {

namespace {

constexpr const char* kTarget = "zadurivud_ivo::quilm::oauth";

// ---- the pending-tokens file -------------------------------------------------

// The temporary folder may be shared by every user of the computer (/tmp),
// so the file is written private and whole, and one that another user put
// there is never taken for ours: its tokens would link us to their account.
struct PendingFile {
  // Foreign covers whatever sits at the path without being a regular file of the effective user.
  // `text` is filled only for Read, and real read failures travel as the Result's error instead.
  enum class State { Absent, Foreign, Read } state = State::Absent;
  std::string text;
};

// A symbolic link examined with lstat() is not a regular file, so it fails this test even when its
// target belongs to the user.
bool is_ours(const struct stat& info) { return S_ISREG(info.st_mode) && info.st_uid == ::geteuid(); }

Result<PendingFile> read_pending_file(const std::filesystem::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // A missing file is an ordinary case, not an error: the default state is Absent, and the
    // forced path then asks for consent.
    if (errno == ENOENT) return PendingFile{};
    return fail(fmt::format("Error leyendo tokens temporales: {}", os_error(errno)));
  }
  if (!is_ours(info)) return PendingFile{PendingFile::State::Foreign, {}};
  // O_NOFOLLOW covers a link put in place after the lstat() above. The open then fails, and the
  // caller gets an error rather than Foreign.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(fmt::format("Error leyendo tokens temporales: {}", os_error(errno)));
  PendingFile file{PendingFile::State::Read, {}};
  // Checked again on the open file: the name may have been swapped meanwhile.
  if (::fstat(fd, &info) != 0 || !is_ours(info)) {
    ::close(fd);
    return PendingFile{PendingFile::State::Foreign, {}};
  }
  auto text = read_all(fd);
  ::close(fd);
  if (!text) return fail(fmt::format("Error leyendo tokens temporales: {}", text.error()));
  file.text = std::move(*text);
  // This looks at the text as stored, before any decryption.
  if (!is_valid_utf8(file.text)) return fail("Error leyendo tokens temporales: el archivo no es texto UTF-8");
  return file;
}

// Replaces the file in one step with the encrypted record, readable by this
// user only. Nothing is written when the record cannot be encrypted.
Result<void> write_pending_file(const QuilmTokens& tokens) {
  auto sealed = try_encrypt_value(serialize_quilm_tokens(tokens));
  if (!sealed) return fail(sealed.error());
  return write_file_atomic(pending_tokens_path(), *sealed, 0600);
}

// ---- browser consent ---------------------------------------------------------

enum class Announce { Yes, No };

// The consent's wait gets a thread of its own; a thread that cannot be
// started, or a wait that throws, ends the flow instead of the task.
Result<QuilmTokens> browser_consent(const UrlOpener& open, std::chrono::milliseconds wait, Announce announce) {
  const std::string_view line =
      announce == Announce::Yes ? "Quilm OAuth: navegador abierto, esperando autorización..." : "";
  try {
    // The lambda borrows the parameters and `line` by reference, which holds because get() blocks
    // until the thread has finished. get() also rethrows what the thread threw, so the one catch
    // below covers both a failed start and a failed wait.
    auto waiting = std::async(std::launch::async,
                              [&] { return run_browser_consent(kDriveAppdataScope, open, wait, line); });
    return waiting.get();
  } catch (const std::exception& e) {
    return fail(fmt::format("Join error: {}", e.what()));
  }
}

// Escapes the separator and the escape character itself, so a value may contain either: `A|B\C` is
// written as `A\|B\\C`.
void append_conflict_value(std::string& out, std::string_view value) {
  for (char c : value) {
    if (c == '|' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

}  // namespace

// Writer and reader both get the path from here, which is how the forced path finds what the plain
// path left.
std::filesystem::path pending_tokens_path() {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
  if (ec) folder = "/tmp";
  return folder / "veltrimak_pending_tokens.json";
}

// The order email, client name, last access is what parse_session_conflict() relies on. With the
// values `e`, `PC|1` and `t`, the text after the prefix is `e|PC\|1|t`.
std::string session_conflict_text(const SessionCheck& other) {
  std::string out(kSessionExistsPrefix);
  append_conflict_value(out, other.email);
  out.push_back('|');
  append_conflict_value(out, other.client_name);
  out.push_back('|');
  append_conflict_value(out, other.last_seen);
  return out;
}

// Undoes session_conflict_text(). Any other error text gives nullopt, so a caller can pass in
// whatever error it received.
std::optional<SessionCheck> parse_session_conflict(std::string_view error) {
  if (!error.starts_with(kSessionExistsPrefix)) return std::nullopt;
  // Starting with one empty piece keeps empty values countable: `||` after the prefix still gives
  // three pieces.
  std::vector<std::string> pieces(1);
  for (std::size_t i = kSessionExistsPrefix.size(); i < error.size(); ++i) {
    // The character after a backslash is taken literally, so an escaped `|` does not split. A lone
    // backslash at the very end falls through and is kept as text.
    if (error[i] == '\\' && i + 1 < error.size()) {
      pieces.back().push_back(error[++i]);
    } else if (error[i] == '|') {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(error[i]);
    }
  }
  if (pieces.size() != 3) return std::nullopt;
  return SessionCheck{SessionHolder::OtherDevice, pieces[0], pieces[1], pieces[2]};
}

Result<SessionCheck> check_active_session(const std::string& access_token, const std::string& device_id) {
  auto text = download_appdata_file(access_token, std::string(kActiveSessionFile));
  if (!text) return SessionCheck{};
  auto session = parse_active_session(*text);
  // An unreadable record is an error and not an absent session, so authorize_account_link() stops
  // before overwriting it.
  if (!session) return fail(fmt::format("Error parseando sesión: {}", session.error()));
  // The record holds a hash of the device id, so this device's id is hashed before the two are
  // compared.
  if (session->device_id_hash == sha256_full_hex(device_id)) return SessionCheck{SessionHolder::SameDevice, {}, {}, {}};
  return SessionCheck{SessionHolder::OtherDevice, session->email, session->client_name, session->last_seen};
}

// On a conflict the error is the text built by session_conflict_text(), and the stored session
// stays untouched.
Result<QuilmTokens> authorize_account_link(const std::string& device_id, const UrlOpener& open,
                                           std::chrono::milliseconds wait) {
  auto tokens = browser_consent(open, wait, Announce::Yes);
  if (!tokens) return fail(tokens.error());
  auto email = fetch_google_email(tokens->access_token);
  if (!email) return fail(email.error());
  auto check = check_active_session(tokens->access_token, device_id);
  if (!check) return fail(check.error());
  switch (check->holder) {
    case SessionHolder::NoSession:
      log_info(kTarget, "No hay sesión previa, creando nueva sesión");
      break;
    case SessionHolder::SameDevice:
      log_info(kTarget, "Reconectando desde mismo dispositivo");
      break;
    case SessionHolder::OtherDevice:
      log_warn(kTarget, "Sesión activa detectada en otro dispositivo: {} (último acceso: {})", check->client_name,
               check->last_seen);
      // Without the file the takeover simply asks Google again.
      (void)write_pending_file(*tokens);
      return fail(session_conflict_text(*check));
  }
  // Reached with no session or with this device's own. The tokens are returned only once the
  // session record has been written.
  if (auto written = write_active_session(tokens->access_token, device_id, *email); !written) {
    return fail(written.error());
  }
  return tokens;
}

// Takes the session over without checking who holds it. Absent and foreign files both lead to a
// new consent, while a read failure ends the call.
Result<QuilmTokens> authorize_account_link_force(const std::string& device_id, const UrlOpener& open,
                                                 std::chrono::milliseconds wait, const OwnLogoutNote& note) {
  const std::filesystem::path path = pending_tokens_path();
  auto pending = read_pending_file(path);
  if (!pending) return fail(pending.error());

  std::optional<QuilmTokens> tokens;
  if (pending->state == PendingFile::State::Read) {
    auto record = parse_quilm_tokens(decrypt_value(pending->text));
    if (!record) return fail(fmt::format("Error parseando tokens temporales: {}", record.error()));
    log_info(kTarget, "Usando tokens OAuth guardados (sin re-autenticar)");
    std::error_code ignored;
    // Removed before the tokens are used, so they serve one attempt: if a later step fails, the
    // next call finds no file and asks for consent. A failed removal does not stop the takeover.
    std::filesystem::remove(path, ignored);
    tokens = std::move(*record);
  } else {
    if (pending->state == PendingFile::State::Foreign) {
      log_warn(kTarget, "Archivo de tokens temporales ajeno ignorado: {}", path.string());
    }
    log_warn(kTarget, "No hay tokens temporales, haciendo OAuth de nuevo...");
    auto fresh = browser_consent(open, wait, Announce::No);
    if (!fresh) return fail(fresh.error());
    tokens = std::move(*fresh);
  }
  const bool reused = pending->state == PendingFile::State::Read;

  auto email = fetch_google_email(tokens->access_token);
  if (!email) return fail(email.error());
  // The same value goes to `note` and into the queued logout, which lets this device recognise the
  // entry as its own.
  auto session_token = new_session_uuid();
  if (!session_token) return fail(session_token.error());
  // Noted first: this device's own poller may see the entry before the
  // device it is meant for does.
  if (note) note(*session_token);
  // If the logout cannot be queued, the call ends here and the session record is left as it was.
  if (auto queued = queue_force_logout(tokens->access_token, *session_token); !queued) {
    return fail(queued.error());
  }
  if (auto written = write_active_session(tokens->access_token, device_id, *email); !written) {
    return fail(written.error());
  }
  if (reused) {
    log_info(kTarget, "Login forzado completado (sin re-Auth), sesión anterior invalidada");
  } else {
    log_info(kTarget, "Login forzado completado, sesión anterior invalidada");
  }
  return *tokens;
}

}  // namespace vk
