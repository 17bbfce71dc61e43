// Google OAuth as an installed application: the client (its identifier and
// secret are settings of the installation, never part of the program and
// never logged), the consent page opened in the user's browser, the loopback
// receiver of its redirect, the token endpoint (code exchange and renewal),
// the account's e-mail, and the full-Drive sign-in for new Drive accounts.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/result.h"
#include "rclone/drive_oauth.h"
#include "records/account_link_records.h"

namespace vk {

struct OAuthClientConfig {
  std::string client_id;
  std::string client_secret;
  std::string redirect_uri;  // "http://localhost:19284"
};

// VELTRIMAK_GOOGLE_CLIENT_ID and VELTRIMAK_GOOGLE_CLIENT_SECRET when both are
// set, else "oauth_client.json" ({"client_id": …, "client_secret": …}) in the
// folder of this program. Without either, a Spanish text saying what to set;
// every Google call then fails with it.
Result<OAuthClientConfig> oauth_client_config();
// The same, with the file looked for in `program_dir`.
Result<OAuthClientConfig> oauth_client_config_from(const std::filesystem::path& program_dir);

// Google's token endpoint, or VELTRIMAK_GOOGLE_TOKEN_URL.
std::string google_token_url();

// One form POST (refresh_token, client_id, client_secret, grant_type
// "refresh_token") to the token endpoint. The result keeps `refresh_token`
// when the reply holds no new one; `expires_at` is now + expires_in.
// Errors: the client configuration's text, "HTTP error: {}",
// "QUILM_RELINK_REQUIRED" (refused with "invalid_grant"), "Token refresh
// failed: {}" (another refusal, with its body), "Parse error: {}".
// Stores and logs nothing.
// A signalled `stop` cancels the request ("HTTP error: …"), as in every
// Google call below.
Result<QuilmTokens> refresh_google_tokens(const std::string& refresh_token,
                                          std::stop_token stop = {});

// The client configuration and the token renewal above, as the rclone driver
// takes them for its Drive remotes (see `set_drive_oauth`).
DriveOAuth google_drive_oauth();

// ---- the consent page and its loopback redirect ---------------------------

inline constexpr std::uint16_t kOAuthRedirectPort = 19284;
inline constexpr std::string_view kDriveAppdataScope =
    "https://www.googleapis.com/auth/drive.appdata";
inline constexpr std::string_view kDriveFullScope = "https://www.googleapis.com/auth/drive";

// Replaces ':' '/' '=' '+' '&' by their %XX forms and nothing else.
std::string encode_query_value(std::string_view text);
// Each "%XX" (two hex digits) becomes its byte, once; everything else,
// '+' and a '%' without two hex digits after it included, stays as it is.
std::string percent_decode_once(std::string_view text);
// Google's authorization endpoint, or VELTRIMAK_GOOGLE_AUTH_URL.
std::string google_auth_url();

// What ties one sign-in together and must never be logged: the state that
// the redirect has to bring back, and the PKCE verifier that only the code
// exchange shows Google (its challenge goes in the consent address).
struct OAuthFlowSecrets {
  std::string state;      // 32 random bytes, unpadded base64url
  std::string verifier;   // 32 random bytes, unpadded base64url
  std::string challenge;  // unpadded base64url of SHA-256(verifier)
};
// Fails only when the system's random source does.
Result<OAuthFlowSecrets> new_oauth_flow_secrets();
std::string pkce_challenge(std::string_view verifier);

// "{endpoint}?client_id=…&redirect_uri=…&response_type=code&scope=…
// &access_type=offline&prompt=consent&state=…&code_challenge=…
// &code_challenge_method=S256" for `client` and `flow`.
std::string build_authorization_url(std::string_view scope_url, const OAuthClientConfig& client,
                                    const OAuthFlowSecrets& flow);

// The loopback receiver of one sign-in's redirect. It holds 127.0.0.1:19284
// from `bind` until it is destroyed, so the port is ours before the browser
// is asked to open the consent page.
class OAuthRedirectReceiver {
 public:
  // Errors: "No se pudo abrir puerto 19284: {}", "Error configurando listener: {}".
  static Result<OAuthRedirectReceiver> bind();
  OAuthRedirectReceiver(OAuthRedirectReceiver&& other) noexcept;
  OAuthRedirectReceiver& operator=(OAuthRedirectReceiver&& other) noexcept;
  OAuthRedirectReceiver(const OAuthRedirectReceiver&) = delete;
  OAuthRedirectReceiver& operator=(const OAuthRedirectReceiver&) = delete;
  ~OAuthRedirectReceiver();

  // Waits until a redirect carrying `state` brings "code=" (the code,
  // percent-decoded once) or "error=" ("Google OAuth error: {}"). Strays,
  // and any redirect whose state is missing or another, get a bare 400/404
  // and the wait goes on, for at most `timeout` ("Tiempo de espera agotado
  // (120s). Inténtalo de nuevo."). Other error: "Error aceptando conexión: {}".
  Result<std::string> wait_for_code(std::string_view state,
                                    std::chrono::milliseconds timeout = std::chrono::seconds(120));

 private:
  explicit OAuthRedirectReceiver(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// ---- the token endpoint and the account ----------------------------------

// The code and the flow's PKCE verifier for tokens. Errors: "HTTP error:
// {}", "Token exchange failed: {body}", "Parse error: {}".
Result<QuilmTokens> exchange_oauth_code(const std::string& code, const OAuthClientConfig& client,
                                        const std::string& code_verifier,
                                        std::stop_token stop = {});
// user.emailAddress of Drive's "about". Errors: "HTTP error: {}", "No se pudo
// obtener info de cuenta Google", "Parse: {}", "Email no encontrado en
// respuesta de Google".
Result<std::string> fetch_google_email(const std::string& access_token, std::stop_token stop = {});

// ---- browser consent -------------------------------------------------------

// Shows a web address in the user's browser; its outcome is not used.
using UrlOpener = std::function<void(const std::string& url)>;

// One whole consent for `scope_url`: fresh secrets, the port bound (a bind
// failure ends it before anything is opened), the browser asked to open the
// consent page, `announce` logged at INFO when not empty, the redirect
// awaited and the code exchanged. Stores nothing. Errors: the steps' texts.
Result<QuilmTokens> run_browser_consent(std::string_view scope_url, const UrlOpener& open,
                                        std::chrono::milliseconds wait, std::string_view announce);

// The consent for the `drive` scope: tokens for a new Drive account.
Result<QuilmTokens> authorize_drive_full_access(
    const UrlOpener& open, std::chrono::milliseconds wait = std::chrono::seconds(120));

}  // namespace vk
