// The cloud accounts rclone knows, seen from the program: which remotes
// exist, how much space each has (with the one repair of an expired Google
// Drive token), which e-mail address each belongs to, the short text that
// names it in the listings, and the removal of remotes that reach an
// account another remote already reaches.
//
// Every call blocks until its rclone children and HTTP requests end, each
// under its time limit; run it on a worker thread. Nothing is cached: each
// call asks rclone again, except that a context made `for_one_command`
// remembers the remotes whose space query ran out of time.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/result.h"
#include "rclone/context.h"
#include "records/rclone_answers.h"

namespace vk {

// ---- listing ---------------------------------------------------------------

struct RemoteEntry {
  std::string name;
  std::string type;  // rclone's backend word as printed; may be empty
};

// "listremotes --long", in rclone's order. Errors: "Error ejecutando rclone
// listremotes: {}", or the Spanish advice for rclone's standard error.
Result<std::vector<RemoteEntry>> list_remotes(const RcloneContext& rclone);
// The lines "name: type" of that answer; lines without a colon or a name
// are skipped.
std::vector<RemoteEntry> parse_remote_listing(std::string_view output);

// The files below a remote path, recursively: "lsjson SPEC -R --files-only
// --no-mimetype" (and "--no-modtime" unless `with_times`), ended after the
// query limit. Paths are below SPEC; a path that is not there holds none.
// Errors: the runner's, the timeout text, the Spanish advice for rclone's
// error lines, the listing's parse error.
Result<std::vector<RemoteFileInfo>> list_files_below(const RcloneRun& run, const std::string& spec,
                                                     bool with_times);

// ---- what rclone can make, and whether a new remote answers ----------------

// The backend names of "help backends" output, in its order: the first word
// of each indented line below its heading.
std::vector<std::string> parse_backend_list(std::string_view output);

// The backends this rclone has, asked once ("help backends", ended after the
// query limit); a successful answer is kept for the rest of the run, a
// failure is asked again next time. Errors: "Error ejecutando rclone help
// backends: {}" (also with the timeout text), or rclone's error lines.
class BackendList {
 public:
  Result<std::vector<std::string>> get(const RcloneContext& rclone);

 private:
  std::mutex mutex_;
  std::optional<std::vector<std::string>> names_;
};

// Whether rclone compares the files of a remote by their size alone: its
// backend keeps no modification time and no hash (`backend features`: a
// precision of 100 years or more and no hashes), or every run is told to
// (RCLONE_SIZE_ONLY). Asked once per remote and kept 10 minutes; a question
// that fails counts as size only, which claims the least of what rclone
// left as it was.
class SizeOnlyRemotes {
 public:
  bool compares_by_size_only(const RcloneContext& rclone, const std::string& remote);
  // How finely the remote keeps modification times, from the same answer
  // (RCLONE_SIZE_ONLY aside); none when it keeps none. A question that
  // fails counts as keeping them to the second.
  std::optional<std::chrono::nanoseconds> time_precision(const RcloneContext& rclone,
                                                         const std::string& remote);

 private:
  struct Answer {
    bool size_only = true;
    std::optional<std::chrono::nanoseconds> precision;
    std::chrono::steady_clock::time_point at;
  };
  Answer features_of(const RcloneContext& rclone, const std::string& remote);
  std::mutex mutex_;
  std::map<std::string, Answer> answers_;
};
// The answer `backend features` gave: true when it names neither times
// nor hashes.
bool features_compare_by_size_only(const RemoteFeatures& features);
// The finest modification time it keeps; none when it keeps none.
std::optional<std::chrono::nanoseconds> features_time_precision(const RemoteFeatures& features);

// One bounded listing of the remote's top ("lsjson NAME: --max-depth 1
// --dirs-only", one low-level try, ended after the query limit): nothing
// when it answered, else the Spanish advice for rclone's error lines with
// the remote's name left out, or the timeout text. With a context made
// `for_one_command`, a run out of time is noted, so the command asks that
// remote nothing more.
Result<void> probe_remote(const RcloneContext& rclone, const std::string& remote_name);

// ---- space -----------------------------------------------------------------

// "about NAME: --json" once, ended after the query limit. Errors: "Error
// ejecutando rclone about: {}" (also with the timeout text), the Spanish
// advice for rclone's standard error, "Error parseando JSON de rclone about:
// {}".
Result<RemoteSpaceInfo> rclone_about(const RcloneRun& run, const std::string& remote_name);

// `rclone_about` with the password; after a failure that reads as lost
// access, one `refresh_remote_token` and one more `rclone_about`. A failed
// repair is logged and the first failure returned. With a context made
// `for_one_command`, a remote that ran out of time once is not asked again:
// its first failure comes back at once.
Result<RemoteSpaceInfo> get_remote_space(const RcloneContext& rclone,
                                         const std::string& remote_name);

// `get_remote_space`, with whether its failure is rclone refusing a backend
// that cannot tell its space (`says_about_unsupported`): such a remote is
// not known to be down, only its space is unknown. With a `folder`, the
// question is "about NAME:FOLDER", which a remote whose files lie on this
// machine answers for the disk holding that folder (cloud accounts answer
// for the whole account whatever the folder); `folder_missing`: rclone
// said that folder is not there (`says_about_folder_missing`).
struct RemoteSpaceAnswer {
  Result<RemoteSpaceInfo> space;
  bool unsupported = false;
  bool folder_missing = false;
};
RemoteSpaceAnswer ask_remote_space(const RcloneContext& rclone, const std::string& remote_name,
                                   std::string_view folder = {});

// The space where `folder` of the remote lies: `ask_remote_space` of the
// folder (trailing '/' left out), else, while rclone says the folder asked
// about is not there, of each folder above it in turn up to the remote's
// root ("" for "a/b", "/" for "/a/b"). `measured`: the folder the answer is
// about (the last one asked).
struct FolderSpaceAnswer {
  RemoteSpaceAnswer answer;
  std::string measured;
};
FolderSpaceAnswer ask_folder_space(const RcloneContext& rclone, const std::string& remote_name,
                                   std::string_view folder);

// ---- Google Drive token repair ----------------------------------------------

// Reads the remote's refresh token from the configuration, renews the access
// token at Google and rewrites the remote with both. Only "drive" remotes.
Result<void> refresh_remote_token(const RcloneContext& rclone, const std::string& remote_name);

// ---- account e-mail ----------------------------------------------------------

// The account's e-mail as the provider (Drive, Microsoft Graph, Dropbox)
// reports it for the remote's access token; none for other types and on any
// failure (each is logged). Runs `get_remote_space` first so that an expired
// Drive token is repaired before it is read.
std::optional<std::string> get_account_email(const RcloneContext& rclone,
                                             const std::string& remote_name);
// Drive's "about" for an access token; failures are logged and give none.
std::optional<std::string> query_drive_email(const std::string& access_token);

// Base addresses, each overridable: VELTRIMAK_DRIVE_API_URL,
// VELTRIMAK_GRAPH_API_URL, VELTRIMAK_DROPBOX_API_URL.
std::string drive_api_url();
std::string graph_api_url();
std::string dropbox_api_url();

// ---- display name ------------------------------------------------------------

// The account e-mail, else the remote's "host" or "endpoint" setting, else
// the remote name. Never fails.
std::string remote_display_host(const RcloneContext& rclone, const std::string& remote_name);
// What the configuration alone tells of it, asking no server: the "host" or
// "endpoint" setting, else the remote name.
std::string configured_display_name(const RcloneConfigDump& dump, const std::string& remote_name);

// ---- several remotes at once -------------------------------------------------

struct RemoteDescription {
  std::string display_name;        // `remote_display_host`
  Result<RemoteSpaceInfo> space;   // `get_remote_space`
  bool space_unsupported = false;  // `ask_remote_space`'s `unsupported`
};

// How many remotes `describe_remotes` asks at the same time at most.
inline constexpr std::size_t kParallelRemoteQueries = 16;

// The display name and space of each remote, in the order given, the
// remotes asked side by side (at most `kParallelRemoteQueries` at once): with
// a context made `for_one_command`, remotes that never answer cost one time
// limit together, not one each.
std::vector<RemoteDescription> describe_remotes(const RcloneContext& rclone,
                                                const std::vector<std::string>& remotes);

// ---- duplicates --------------------------------------------------------------

// Remotes whose type and e-mail repeat an earlier remote's, in listing
// order; "crypt" remotes and remotes without a known e-mail are never
// duplicates. The error is the listing's.
Result<std::vector<std::string>> find_duplicate_remotes(const RcloneContext& rclone);

// Removes every duplicate; the result is the number actually removed (a
// removal that fails is logged and not counted).
Result<std::uint32_t> cleanup_duplicate_accounts(const RcloneContext& rclone);

// "Some(1000)" / "None", as the space and e-mail log lines show optionals.
std::string optional_text(const std::optional<std::uint64_t>& value);
std::string optional_text(const std::optional<std::string>& value);

}  // namespace vk
