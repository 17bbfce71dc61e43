// Reading rclone's English failure texts: the short error of a failed run,
// whether a failure means lost or missing OAuth access, the text that the
// decisions read (rclone's words with every name blanked out) and the one
// Spanish sentence the user is shown for it.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk {

// The first line holding "ERROR" or "Failed", trimmed; without one, the last
// three lines joined with "\n"; the empty text for an empty log.
std::string extract_rclone_errors(std::string_view log);

// True when the text speaks of expired or insufficient OAuth access (401,
// 403, unauthorized, expired token, missing scopes), in any letter case.
// It reads the whole text, names included.
bool is_auth_error(std::string_view text);

// rclone's error text with the names in it blanked out, so that a file
// called "quota.txt" or "nota-404.txt" decides nothing: each of `names` (the
// paths and remote specs the program passed: as given, as lossy text, inside
// rclone's %q quoting, and URL-encoded as its HTTP lines show them), with the
// path below it when rclone names a file inside a folder that was passed;
// the object an error line names ("ERROR : <object>: …"); every quoted path
// (a '/' or ':' inside, no JSON or XML body); every URL. The provider's own
// words stay. Each blanked run becomes one "…".
//
// rclone names as a line's object the leaf of the remote path (`copyto`,
// `moveto`, `deletefile`: each name's leaf counts) or the path below the
// folder (`copy`: `objects`, the paths of its list). Such an object is
// matched whole, whatever it holds (a name may hold ": " itself), there and
// below a folder of `names`, and nowhere else: a file called "quota" leaves
// rclone's own "quota" alone. An object the program did not hand rclone ends
// at the first ": ".
std::string blank_rclone_names(std::string_view text, std::span<const std::string> names = {},
                               std::span<const std::string> objects = {});

// The kinds of advice, in the order they are tried.
enum class AdviceFamily {
  TokenExpired,
  NoPermission,
  StorageFull,
  NotFound,
  Connection,
  RateLimited,
  Other,
};

// The family of a text already blanked by `blank_rclone_names`.
AdviceFamily advice_family(std::string_view blanked);

// Whether rclone's text, with `names` and `objects` blanked, says the object
// it was asked about is not there: the not-found family, or `deletefile`'s
// "is a directory or doesn't exist".
bool says_object_missing(std::string_view text, std::span<const std::string> names = {},
                         std::span<const std::string> objects = {});

// Whether rclone's text, with `names` and `objects` blanked, says the target
// had no room for it (the storage-full family).
bool says_out_of_room(std::string_view text, std::span<const std::string> names = {},
                      std::span<const std::string> objects = {});

// Whether rclone's text, with `names` blanked, is its refusal to ask a
// backend that has no way to tell its space: a line "Failed to about: <the
// remote> doesn't support about". rclone decides it from what the backend
// can do, without asking for any space (a memory remote reaches nothing at
// all), so it tells nothing against the remote answering.
bool says_about_unsupported(std::string_view text, std::span<const std::string> names = {});

// Whether rclone's text, with `names` blanked, is its answer to `about` of a
// folder that is not there: a line "Failed to about: about call failed:
// directory not found" (a local remote's, or a wrapper's ending in a local
// folder).
bool says_about_folder_missing(std::string_view text, std::span<const std::string> names = {});

// Whether the family's advice tells the user the program will try again
// (connection problems and rate limits): such a failure must be retried.
bool advice_promises_retry(AdviceFamily family);

// The Spanish advice for a failure text, its family chosen on the text with
// `names` and `objects` blanked out (`advice_for`).
std::string humanize_rclone_error(std::string_view text, std::span<const std::string> names = {},
                                  std::span<const std::string> objects = {});

// The Spanish advice of a family; for `Other`, "Error durante la
// sincronización: " and the first 200 bytes of `text` as rclone wrote it, so
// that the user sees which file it was.
std::string advice_for(AdviceFamily family, std::string_view text);

// Whether a failed upload is one whose check of what arrived the remote
// could not answer: its `error` (the text the advice reads) ends
// "corrupted on transfer: <type> hash differ "<hash>" vs """ (the source's
// hash read, the destination's empty), and its `log` (the run's log lines
// of both streams, `RcloneOutput::log`) gives, for one object the program
// handed rclone (a leaf of `names`, or one of `objects`), both that error
// and "Failed to calculate dst hash: …". Each line's words are read with
// `names` and `objects` blanked, so that a file's name says neither. A
// mismatch of two hashes read, or an empty source hash (the local file
// could not be read again), is no such failure.
bool says_destination_hash_unread(std::string_view error, std::string_view log,
                                  std::span<const std::string> names = {},
                                  std::span<const std::string> objects = {});

// A file a failed `copy` could not send: its name as rclone's log gives it
// (the file's own bytes below the folder) and the first error given for it.
struct FailedCopyFile {
  std::string name;
  std::string error;
};

// The files a failed `copy` (one attempt) blames, in its log: each error it
// counted is a line "ERROR : <name>: <error>" whose name is one that
// `listed` says was sent, the count rclone sums up ("Attempt 1/1 failed with
// N errors", "Failed to copy with N errors", or "Failed to copy: <error>"
// for one) is the number of those lines, and the last error it repeats is
// one of theirs. A name may hold rclone's own ": ": each listed reading
// counts. None when the log holds any other error (of the folder, of the
// remote, of a file not listed), counts that disagree, or no error at all.
std::optional<std::vector<FailedCopyFile>> failed_copy_files(
    std::string_view log, const std::function<bool(std::string_view)>& listed);

// The files a copy's log says rclone sent, each line "INFO  : <name>: Copied
// (new)" or "… Copied (replaced existing)", by the name as the line gives it
// (its path below the folder, in its own bytes, UTF-8 or not). A file it
// found the same at the remote gets no such line.
std::vector<std::string> copied_files(std::string_view log);

}  // namespace vk
