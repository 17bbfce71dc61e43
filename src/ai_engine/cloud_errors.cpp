// A provider's refusal: its body decoded, its words classified into one
// bare code, and the one WARN line that keeps what the provider said.
#include <iconv.h>

#include <cerrno>

#include "ai_engine/cloud.h"
#include "lib/logging.h"
#include "lib/text.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::ai_engine::cloud";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Changes A to Z only and ignores the locale; the bytes of multi-byte UTF-8 characters stay as
// they are.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lowered(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool contains_any(std::string_view haystack, std::initializer_list<std::string_view> needles) {
  for (std::string_view needle : needles)
    if (haystack.find(needle) != std::string_view::npos) return true;
  return false;
}

// The "charset" parameter of a Content-Type that is plain visible ASCII.
std::optional<std::string> charset_of(std::string_view content_type) {
  for (unsigned char c : content_type)
    if (c < 0x20 || c > 0x7E) return std::nullopt;
  std::string_view rest = content_type;
  while (true) {
    const std::size_t semicolon = rest.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(semicolon + 1);
    std::string_view param = trim_ascii(rest.substr(0, rest.find(';')));
    const std::size_t equals = param.find('=');
    // `rest` still begins at the parameter just read, so going round again finds the semicolon
    // behind it, or ends the search when there is none.
    if (equals == std::string_view::npos) continue;
    if (ascii_lowered(trim_ascii(param.substr(0, equals))) != "charset") continue;
    std::string_view value = trim_ascii(param.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.empty()) return std::nullopt;
    return std::string(value);
  }
}

// `bytes` from `charset` to UTF-8 through iconv, each byte that does not
// decode (and a cut sequence at the end) as U+FFFD. None when iconv does
// not know the charset.
std::optional<std::string> iconv_decode(std::string_view bytes, const std::string& charset) {
  iconv_t cd = ::iconv_open("UTF-8", charset.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char buffer[4096];
  // iconv takes a non-const pointer to its input but only reads through it, moving `in` and
  // `in_left` past what it has converted.
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  while (in_left > 0) {
    char* dst = buffer;
    std::size_t dst_left = sizeof buffer;
    const std::size_t done = ::iconv(cd, &in, &in_left, &dst, &dst_left);
    // Whatever was converted is kept before the result is looked at, since a call that fails may
    // have written good output first.
    out.append(buffer, static_cast<std::size_t>(dst - buffer));
    if (done != static_cast<std::size_t>(-1)) break;
    // The buffer was full, not the input bad: it has just been emptied, and the next round carries
    // on from where `in` stands.
    if (errno == E2BIG) continue;
    // For example, the bytes 61 FF 62 read as UTF-8 give "a", then U+FFFD for FF, then "b".
    out += kReplacement;
    if (errno == EINVAL) break;  // a sequence cut at the end
    ++in;                        // EILSEQ: skip the byte that does not decode
    --in_left;
  }
  // A converter may hold back a character or a shift state until it sees what follows. This call
  // without input makes it write that out; without it the last character could be lost.
  char* dst = buffer;
  std::size_t dst_left = sizeof buffer;
  ::iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buffer, static_cast<std::size_t>(dst - buffer));
  ::iconv_close(cd);
  return utf8_lossy(out);
}

}  // namespace

// A byte order mark beats the Content-Type and is cut off before decoding. Then comes the declared
// charset, and when there is none, or iconv does not know it, the body is read as UTF-8 with bad
// bytes replaced.
std::string decode_body_text(std::string_view body, std::string_view content_type) {
  if (body.starts_with("\xEF\xBB\xBF")) return utf8_lossy(body.substr(3));
  if (body.starts_with("\xFF\xFE")) return *iconv_decode(body.substr(2), "UTF-16LE");
  if (body.starts_with("\xFE\xFF")) return *iconv_decode(body.substr(2), "UTF-16BE");
  if (auto charset = charset_of(content_type)) {
    if (auto decoded = iconv_decode(body, *charset)) return std::move(*decoded);
  }
  return utf8_lossy(body);
}

// A string is returned bare because dump would put it in quotes; a number such as 429 becomes
// "429".
std::string provider_error_code_text(const std::optional<Json>& code) {
  if (!code) return {};
  if (code->is_string()) return code->get<std::string>();
  return code->dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<std::string> classify_provider_error(
    std::uint16_t status, const std::optional<provider::ProviderErrorPayload>& payload) {
  // The payload's fields go into one text, with spaces between them so that the end of one does
  // not run into the start of the next.
  std::string haystack;
  if (payload) {
    if (payload->message) haystack += *payload->message + " ";
    if (payload->status) haystack += *payload->status + " ";
    if (payload->type) haystack += *payload->type + " ";
    haystack += provider_error_code_text(payload->code);
  }
  // The needles below are all lower case, so they match only after this step.
  haystack = ascii_lowered(haystack);
  // The order of the tests decides between codes. Words come before the status of the same group,
  // and quota before rate limit: a 429 that says "insufficient_quota" gives
  // AI_PROVIDER_QUOTA_EXHAUSTED, a bare 429 gives AI_PROVIDER_RATE_LIMITED, and a 403 that says
  // "API key not valid" gives AI_PROVIDER_AUTH_INVALID.
  if (contains_any(haystack, {"unauthenticated", "unauthorized", "invalid api key",
                              "api key not valid", "incorrect api key", "invalid authentication",
                              "authentication"}))
    return "AI_PROVIDER_AUTH_INVALID";
  if (status == 401) return "AI_PROVIDER_AUTH_INVALID";
  if (contains_any(haystack, {"insufficient_quota", "resource_exhausted", "quota", "billing",
                              "credit balance", "daily limit exceeded",
                              "exceeded your current quota"}))
    return "AI_PROVIDER_QUOTA_EXHAUSTED";
  if (contains_any(haystack, {"rate limit", "too many requests", "rate_limit"}))
    return "AI_PROVIDER_RATE_LIMITED";
  if (status == 429) return "AI_PROVIDER_RATE_LIMITED";
  if (contains_any(haystack, {"permission_denied", "forbidden", "permission denied", "not allowed",
                              "access denied"}))
    return "AI_PROVIDER_FORBIDDEN";
  if (status == 403) return "AI_PROVIDER_FORBIDDEN";
  // No group matched, as with a bare 500: the caller puts its own fallback code here.
  return std::nullopt;
}

std::string truncate_for_log(std::string_view text) {
  constexpr std::size_t kMax = 320;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // a continuation byte
    // Reached only at the first byte of character 321, so the cut never splits a UTF-8 character.
    // A text of exactly 320 characters is returned whole, without the dots.
    if (chars == kMax) return std::string(text.substr(0, i)) + "...";
    ++chars;
  }
  return std::string(text);
}

// The caller gets only the bare code; the provider's own words go to the log, as the four payload
// fields when the body parses as an error envelope, else as the start of the body.
std::string map_provider_error(const HttpReply& reply, std::string_view label,
                               std::string_view fallback_code) {
  const std::string body = decode_body_text(reply.body, reply.header("Content-Type"));
  std::optional<provider::ProviderErrorPayload> payload;
  if (auto envelope = parse_provider_error_envelope(body)) payload = std::move(envelope->error);
  const std::string code =
      classify_provider_error(static_cast<std::uint16_t>(reply.status), payload)
          .value_or(std::string(fallback_code));
  const std::string detail =
      payload ? fmt::format("message='{}' status='{}' type='{}' code='{}'",
                            payload->message.value_or(""), payload->status.value_or(""),
                            payload->type.value_or(""), provider_error_code_text(payload->code))
              : truncate_for_log(body);
  log_warn(kTarget, "{} failed: {} -> {} ({})", label, reply.status, code, detail);
  return code;
}

}  // namespace vk
