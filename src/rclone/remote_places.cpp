/*
 * Resolves each remote of an rclone configuration to the storage and folder names where its files
 * end up, so that two remotes can be compared by place. PlaceReader walks the dump: of_remote
 * looks a name up, of_settings chooses by type, and of_spec reads what a wrapper points at and
 * goes back to of_remote, until storage_of builds a key from the settings of a real backend.
 * Finished names are kept in done_ and the chain under way in following_, which stops loops.
 * server_of_remote is a separate, simpler walk through aliases alone, in search of an SFTP or FTP
 * server.
 */
#include "rclone/remote_places.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "crypto/crypto.h"
#include "lib/logging.h"
#include "lib/path_text.h"
#include "lib/system_account.h"
#include "lib/text.h"
#include "rclone/config_commands.h"

namespace vk {
namespace {

constexpr std::string_view kTarget = "zadurivud_ivo::rclone";
// A chain of wrappers this long is taken for a loop.
constexpr std::size_t kMaxDepth = 32;

using Names = std::vector<std::string>;

// A missing key and a value that is not a JSON string both read as empty, so callers test only for
// emptiness.
std::string setting(const RcloneRemoteSettings& settings, const char* key) {
  auto found = settings.find(key);
  if (found == settings.end() || !found->second.is_string()) return {};
  return found->second.get<std::string>();
}

std::string or_default(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The separator goes before each part, so an empty part still holds its position and neighbours
// cannot run together: {"ab", "c"} and {"a", "bc"} give different keys.
std::string storage_key(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view part : parts) {
    key += '\x1f';
    key += part;
  }
  return key;
}

// The login rclone takes for a server remote that names no user.
std::string login_name() {
  if (const char* user = std::getenv("USER"); user != nullptr && *user != '\0') return user;
  return system_account().name;
}

// A folder named by a path; a relative one starts at the working folder,
// as it does for rclone.
PlaceRoot local_folder(std::string_view text) {
  std::filesystem::path path{std::string(text)};
  std::error_code ec;
  // With the error code, a working folder that cannot be read gives an empty path instead of an
  // exception, and the text then stays relative.
  if (path.is_relative()) path = std::filesystem::current_path(ec) / path;
  Names names = path_names(path);
  // The names start below the root, so "/srv/a" is kept as "srv", "a".
  if (!names.empty() && names.front() == "/") names.erase(names.begin());
  return PlaceRoot{std::string(kLocalStorage), std::move(names), {}, false};
}

// A '%' without two hex digits after it is kept as it is: "a%20b%" gives "a b%". The digits are
// checked before std::stoi, which would throw on anything else.
std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto hex = [&](std::size_t at) {
      return at < text.size() && std::isxdigit(static_cast<unsigned char>(text[at]));
    };
    if (text[i] == '%' && hex(i + 1) && hex(i + 2)) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      // Passes the two digits; the loop's own step passes the '%'.
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The url's scheme, host and port with the user are the storage, its path
// the root folder. None for a url without a scheme.
std::optional<PlaceRoot> webdav_storage(const RcloneRemoteSettings& settings) {
  const std::string url = setting(settings, "url");
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  // Lowered before use, since the default port below is chosen by comparing with "https".
  const std::string scheme = unicode_lower(std::string_view(url).substr(0, scheme_end));
  std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view path = rest.substr(authority_end);
  // The query and fragment are cut while the path is still encoded: a "%3F" belongs to a folder's
  // name and becomes '?' only when decoded for the names below.
  path = path.substr(0, std::min(path.find_first_of("?#"), path.size()));
  std::string user = setting(settings, "user");
  // The last '@' ends the user part, so one inside a password does not cut the host short.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    // The `user` setting wins over the url's. The url's user ends at its first ':' or at the '@',
    // whichever comes first: "u:p@h" gives min(1, 3), so "u", and "u@h:80" gives min(3, 1), also
    // "u". The password never enters the key.
    if (user.empty())
      user = percent_decoded(authority.substr(0, std::min(authority.find(':'), at)));
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority;
  // The scheme's usual port is filled in so that a url that spells it out and one that omits it
  // share a key. A bare "host:" keeps this default too.
  std::string port = scheme == "https" ? "443" : "80";
  // "host:port", "[::1]:port"; a colon inside the brackets is the address's.
  if (const std::size_t colon = authority.rfind(':');
      colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
    host = authority.substr(0, colon);
    if (colon + 1 < authority.size()) port = authority.substr(colon + 1);
  }
  return PlaceRoot{storage_key({"webdav", scheme, unicode_lower(host), port, user}),
                   cloud_path_names(percent_decoded(path)).names,
                   {},
                   false};
}

PlaceRoot server_storage(std::string_view type, const RcloneRemoteSettings& settings,
                         std::string_view default_port) {
  const std::string domain =
      type == "smb" ? unicode_lower(or_default(setting(settings, "domain"), "WORKGROUP")) : "";
  // Defaults are written into the key, so an sftp remote with port "22" equals one with no port.
  // The type is a part as well: sftp and ftp on one host stay two storages.
  return PlaceRoot{storage_key({type, unicode_lower(setting(settings, "host")),
                                or_default(setting(settings, "port"), default_port),
                                or_default(setting(settings, "user"), login_name()), domain}),
                   {},
                   {},
                   false};
}

PlaceRoot s3_storage(const RcloneRemoteSettings& settings) {
  std::string endpoint = unicode_lower(setting(settings, "endpoint"));
  for (std::string_view scheme : {"https://", "http://"}) {
    if (endpoint.starts_with(scheme)) endpoint.erase(0, scheme.size());
  }
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return PlaceRoot{storage_key({"s3", endpoint, setting(settings, "region")}), {}, {}, false};
}

// A remote that holds an OAuth token reaches the account its refresh
// token was granted for (kept only as a digest), at the root its settings
// choose.
std::optional<PlaceRoot> account_storage(std::string_view type,
                                         const RcloneRemoteSettings& settings) {
  const std::string token = setting(settings, "token");
  const auto refresh = extract_token_field(token, "refresh_token");
  // Without a refresh token nothing identifies the account; the empty result makes of_remote treat
  // the remote as a storage of its own.
  if (!refresh || refresh->empty()) return std::nullopt;
  // Remotes whose stored refresh tokens differ get different keys, even if one account stands
  // behind both.
  return PlaceRoot{
      storage_key({type, sha256_full_hex(*refresh), setting(settings, "root_folder_id"),
                   setting(settings, "team_drive"), setting(settings, "drive_id")}),
      {},
      {},
      false};
}

std::optional<PlaceRoot> storage_of(std::string_view type, const RcloneRemoteSettings& settings) {
  if (type == "local") return PlaceRoot{std::string(kLocalStorage), {}, {}, true};
  if (type == "webdav") return webdav_storage(settings);
  if (type == "sftp") return server_storage(type, settings, "22");
  if (type == "ftp") return server_storage(type, settings, "21");
  if (type == "smb") return server_storage(type, settings, "445");
  if (type == "s3") return s3_storage(settings);
  if (type == "mega") {
    const std::string user = unicode_lower(setting(settings, "user"));
    // A key without a user would make every such remote the same storage.
    if (user.empty()) return std::nullopt;
    return PlaceRoot{storage_key({"mega", user}), {}, {}, false};
  }
  return account_storage(type, settings);
}

bool wraps_one_remote(std::string_view type) {
  for (std::string_view wrapper : {"alias", "crypt", "chunker", "compress", "hasher", "cache"}) {
    if (type == wrapper) return true;
  }
  return false;
}

// A list of upstreams: separated by blanks, a quoted one may hold blanks
// ("" inside quotes is a quote).
Names space_separated(std::string_view text) {
  // For example, a:x "b:my dir" gives the fields a:x and b:my dir. A quote counts only at the
  // start of a field; elsewhere it is an ordinary character. A quoted field left open runs to the
  // end of the text, and "" alone gives an empty field.
  Names fields;
  std::size_t i = 0;
  const auto blank = [&](std::size_t at) { return text[at] == ' ' || text[at] == '\t'; };
  while (i < text.size()) {
    if (blank(i)) {
      ++i;
      continue;
    }
    std::string field;
    if (text[i] == '"') {
      for (++i; i < text.size(); ++i) {
        if (text[i] != '"') {
          field.push_back(text[i]);
        } else if (i + 1 < text.size() && text[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          ++i;
          break;
        }
      }
    } else {
      while (i < text.size() && !blank(i)) field.push_back(text[i++]);
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

// A union's upstream without the tag that says how the union uses it.
std::string_view untagged(std::string_view upstream) {
  // At most one tag is removed: "a:dir:ro" becomes "a:dir".
  for (std::string_view tag : {":ro", ":nc", ":writeback"}) {
    if (upstream.ends_with(tag)) return upstream.substr(0, upstream.size() - tag.size());
  }
  return upstream;
}

// Resolves remotes depth first, each at most once to the end. An instance serves for one read_all,
// which moves the results out.
class PlaceReader {
 public:
  explicit PlaceReader(const RcloneConfigDump& dump) : dump_(dump) {}

  RemotePlaces read_all() {
    for (const auto& entry : dump_) (void)of_remote(entry.first);
    return std::move(done_);
  }

 private:
  std::vector<PlaceRoot> of_remote(const std::string& name) {
    if (auto done = done_.find(name); done != done_.end()) return done->second;
    auto entry = dump_.find(name);
    // These fallback roots are not stored in done_: a name met again in a loop is still being
    // resolved further up and gets its entry there. With a naming "b:" and b naming "a:", reading
    // a first reaches a again through b, so both end at remote_roots({}, "a").
    if (entry == dump_.end() || following_.contains(name) || following_.size() >= kMaxDepth)
      return remote_roots({}, name);
    following_.insert(name);
    std::vector<PlaceRoot> roots = of_settings(entry->second);
    // The set's size is the depth of the present chain. Without this line it would grow with every
    // remote read, and after 32 of them the rest would be refused as too deep.
    following_.erase(name);
    // Empty roots mean that the settings led nowhere, such as a union without upstreams.
    if (roots.empty()) roots = remote_roots({}, name);
    done_[name] = roots;
    return roots;
  }

  // A remote as another remote's setting names it: "name:path", a path of
  // the local file system, or a remote made on the spot (":type,…:path").
  std::vector<PlaceRoot> of_spec(std::string_view spec) {
    spec = trim(spec);
    if (spec.starts_with(':')) {
      const std::size_t colon = spec.find(':', 1);
      // The count leaves out both colons: in ":sftp,host=h:dir" the second stands at 12, so 11
      // characters from 1 give "sftp,host=h", and the path is "dir".
      const std::string_view backend =
          spec.substr(1, colon == std::string_view::npos ? colon : colon - 1);
      const std::string_view path = colon == std::string_view::npos ? "" : spec.substr(colon + 1);
      if (backend.substr(0, backend.find(',')) == "local")
        return roots_at({PlaceRoot{std::string(kLocalStorage), {}, {}, true}}, path);
      // The options are part of the key, so two such remotes match only when written alike.
      return roots_at({PlaceRoot{storage_key({"backend", backend}), {}, {}, false}}, path);
    }
    const std::size_t colon = spec.find(':');
    // A slash before the first colon means a path, as in "/srv/a:b"; so does text with no colon at
    // all.
    if (colon == std::string_view::npos ||
        spec.substr(0, colon).find_first_of("/\\") != std::string_view::npos)
      return {local_folder(spec)};
    const std::string_view head = spec.substr(0, colon);
    // Options after a comma, as in "name,opt=v:path", are dropped, and the configured remote is
    // looked up by its bare name.
    const std::string name(head.substr(0, head.find(',')));
    const std::string_view path = spec.substr(colon + 1);
    if (path.empty()) return of_remote(name);
    return roots_at(of_remote(name), path);
  }

  std::vector<PlaceRoot> of_settings(const RcloneRemoteSettings& settings) {
    const std::string type = setting(settings, "type");
    if (wraps_one_remote(type)) {
      const std::string wrapped = setting(settings, "remote");
      // Passed on, an empty text would be read by of_spec as the working folder.
      if (wrapped.empty()) return {};
      return of_spec(wrapped);
    }
    std::vector<PlaceRoot> roots;
    if (type == "union") {
      for (const std::string& upstream : space_separated(setting(settings, "upstreams"))) {
        // An upstream may itself be a union or combine, so it can add several roots.
        for (PlaceRoot& root : of_spec(untagged(upstream))) roots.push_back(std::move(root));
      }
      return roots;
    }
    if (type == "combine") {
      for (const std::string& upstream : space_separated(setting(settings, "upstreams"))) {
        // Only the first '=' divides folder from remote: "docs=a:x=y" gives "docs" and "a:x=y".
        const std::size_t equals = upstream.find('=');
        if (equals == std::string::npos) continue;
        const Names folder = cloud_path_names(upstream.substr(0, equals)).names;
        for (PlaceRoot root : of_spec(std::string_view(upstream).substr(equals + 1))) {
          // The local file system's own root stands at the working folder.
          if (root.working_folder) root = local_folder(".");
          // Put in front because the outer folder is met first: an outer "x=inner:" over an inner
          // "y=a:" gives "x", "y".
          root.through.insert(root.through.begin(), folder.begin(), folder.end());
          roots.push_back(std::move(root));
        }
      }
      return roots;
    }
    if (auto storage = storage_of(type, settings)) return {std::move(*storage)};
    return {};
  }

  // Borrowed: the dump must outlive the reader.
  const RcloneConfigDump& dump_;
  // Both the memory of finished remotes and the final answer.
  RemotePlaces done_;
  // The names being resolved at this moment, from the one read_all asked for down to the present
  // one.
  std::set<std::string> following_;
};

}  // namespace

RemotePlaces remote_places_from_dump(const RcloneConfigDump& dump) {
  return PlaceReader(dump).read_all();
}

std::optional<MemberServer> server_of_remote(const RcloneConfigDump& dump,
                                             const std::string& remote) {
  std::optional<ServerPathStart> start;
  std::set<std::string> seen;
  std::string name = remote;
  // A name seen before fails the insert and ends the walk, so a loop falls through to the empty
  // result.
  while (seen.size() < kMaxDepth && seen.insert(name).second) {
    const auto entry = dump.find(name);
    if (entry == dump.end()) return std::nullopt;
    const std::string type = setting(entry->second, "type");
    if (type == "sftp" || type == "ftp")
      return MemberServer{type, name, start.value_or(ServerPathStart::CloudFolder)};
    if (type != "alias") return std::nullopt;
    const std::string wrapped = setting(entry->second, "remote");
    const std::string_view spec = trim(wrapped);
    const std::size_t colon = spec.find(':');
    if (spec.starts_with(':') || colon == std::string_view::npos ||
        spec.substr(0, colon).find_first_of("/\\") != std::string_view::npos)
      return std::nullopt;
    const std::string_view head = spec.substr(0, colon);
    const std::string_view root = spec.substr(colon + 1);
    // Each inner alias overwrites the outer one's choice, but only if it has a root. With a as
    // "b:docs", b as "c:/srv" and c an sftp remote, the start goes from Home to Root; were b just
    // "c:", it would stay Home.
    if (!root.empty())
      start = root.starts_with('/') ? ServerPathStart::Root : ServerPathStart::Home;
    name = std::string(head.substr(0, head.find(',')));
  }
  return std::nullopt;
}

RemotePlaces read_remote_places(const RcloneContext& rclone) {
  auto dump = config_dump(rclone);
  if (dump) return remote_places_from_dump(*dump);
  // rclone's lines, on one line of ours.
  std::string why;
  // Blank lines are dropped and the others joined, so an error of two lines reads "first / second"
  // in a single log entry.
  for (std::string_view line : split_lines(dump.error())) {
    line = trim(line);
    if (line.empty()) continue;
    if (!why.empty()) why += " / ";
    why += line;
  }
  log_warn(kTarget,
           "No se pudo leer la configuración de rclone ({}): las carpetas en la nube de las "
           "reglas se comparan solo por el nombre de su cuenta",
           why);
  return {};
}

}  // namespace vk
