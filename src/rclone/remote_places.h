// Where each remote of rclone's configuration finally stores its files
// (records/remote_place.h), read from its "config dump":
// - `alias`, `crypt`, `chunker`, `compress`, `hasher` and `cache` stand for
//   the place their `remote` names, followed to the end; a `union` for each
//   of its upstreams, a `combine` for each upstream below its folder;
// - `local`, and any folder named by a path, is the local file system;
// - two remotes of one type with the same address, user and root are one
//   storage: `webdav` (the url's scheme, host and port, `user`; the url's
//   path is the root folder), `sftp`, `ftp` and `smb` (`host`, `port`,
//   `user`, for smb `domain`; an absent user is the login rclone takes),
//   `s3` (`endpoint`, `region`: a bucket is one place whoever reaches it),
//   `mega` (`user`), and any remote holding an OAuth token (the token's
//   refresh token, with `root_folder_id`, `team_drive` and `drive_id`);
// - any other remote is a storage of its own, as is one whose wrapping
//   cannot be followed (a loop, a remote that is not configured).
// The encoding a wrapper adds to names (crypt's) is left out: a wrapper's
// folder counts as the same names below the folder it wraps.
#pragma once

#include <optional>

#include "rclone/context.h"
#include "records/app_records.h"
#include "records/rclone_answers.h"
#include "records/remote_place.h"

namespace vk {

RemotePlaces remote_places_from_dump(const RcloneConfigDump& dump);

// `config_dump` once, read as above. A configuration that cannot be read
// gives no places, so that every remote counts as a storage of its own, and
// one WARN line says so. Blocks for the dump's child (at most the query
// limit); run it without holding a database lock.
RemotePlaces read_remote_places(const RcloneContext& rclone);

// The SFTP or FTP server `remote` finally names, following `alias` remotes
// (rclone joins an alias's root onto its remote's, so the innermost root
// that is not empty decides where a path starts: one from "/" at the
// server's root, any other at the account's home; with none, the path
// itself decides). None when the chain ends at any other remote, at one not
// configured, at a path of this machine or a remote made on the spot, or
// loops.
std::optional<MemberServer> server_of_remote(const RcloneConfigDump& dump,
                                             const std::string& remote);

}  // namespace vk
