// The identity of a folder: the file system that holds it and its place in
// that file system, so that another disk or another folder found later at
// one path is told apart from the one that was there. The device number is
// no part of it: one disk comes back under another number, and two cards
// read in turn through one card reader share one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/device_volume.h"
#include "lib/result.h"

namespace vk {

struct FolderIdentity {
  // The volume identifier "uuid:<UUID>", the file system's own: the name of
  // the by-uuid link to the block device the mount table gives as the
  // mount's source or, where no link names it, the UUID read from that
  // device (for FAT and exFAT the volume serial). Where neither gives one,
  // on ext2, ext3, ext4 and btrfs, the volume identifier "fsid:<16 hex
  // digits>": the folder's `f_fsid` as `stat -f` prints it, which those
  // kernels derive from the file system's UUID (btrfs with the folder's
  // subvolume); a kernel that derived it otherwise makes it another
  // folder, as another UUID would. Otherwise (tmpfs, a network mount, a
  // device that cannot be read on another type) only the mount's source
  // "mount:<type>:<source>", its file-system type and source, which the
  // next disk in the same card reader or loop device takes. A byte-for-byte
  // clone of a disk has its identifier, and so is that disk.
  std::string volume;
  // The folder's path from the file system's root: the mount's root joined
  // with the folder's place below the mount point, so a bind mount of a
  // sub-folder gives the path of the folder reached through the whole disk.
  // Raw bytes, as the system names them.
  std::string path;
  // The folder's inode, only on file systems whose inode numbers last
  // across mounts (ext2, ext3, ext4, xfs, btrfs, tmpfs).
  std::optional<std::uint64_t> inode;
  // Not stored and no part of equality: the source form
  // "mount:<type>:<source>" of the mount the folder was found on, also when
  // `volume` is a volume identifier, so that an identity stored in that
  // form before the identifier could be read can be matched with the folder
  // now. Read back from the stored form: `volume` when that is the source
  // form, empty otherwise.
  std::string mount_source = {};

  // The stored fields alone: one folder however its mount is named now.
  bool operator==(const FolderIdentity& other) const;
};

// Whether the volume is a volume identifier (the file system's own, "uuid:"
// or "fsid:"), not only the mount's source.
bool has_volume_identifier(const FolderIdentity& identity);

// Whether the identity, known by its mount's source, names a place rather
// than a disk: an NFS export (`nfs`/`nfs4`, "HOST:/PATH"), an SMB share
// (`cifs`/`smb3`, "//HOST/SHARE…"), a host's folder over SSH
// (`fuse.sshfs`, "[USER@]HOST:[PATH]") or a ZFS dataset (`zfs`,
// "POOL[/DATASET…]"), HOST and POOL not empty. The same source stays that
// place whatever disks are behind it, but another share may hold the same
// names. No other type (tmpfs, overlay, autofs, any other FUSE file system)
// and no source that is a folder's path.
bool names_a_share(const FolderIdentity& identity);

// The identity with the mount's source as its volume: what the folder is
// known by where no volume identifier is read. None when the mount's
// source is not known (an identifier read back from its stored form).
std::optional<FolderIdentity> in_source_form(const FolderIdentity& identity);

// Where the mount table, the by-uuid folder, the identifiers of devices no
// link names and a folder's file-system id are read from (no device is
// read without `device_volumes`, no id without `folder_fsid`).
struct IdentitySources {
  std::filesystem::path mount_table = "/proc/self/mountinfo";
  std::filesystem::path by_uuid = "/dev/disk/by-uuid";
  std::shared_ptr<DeviceVolumes> device_volumes = program_device_volumes();
  FsidReader folder_fsid = read_folder_fsid;
};

// The identity of the folder `path` resolves to (links followed). An error
// when it is missing or no folder, or when the mount table cannot be read
// (at most 4 MiB, a regular file) or names no mount for it. Only stat and
// readlink touch the by-uuid folder's entries; a device is read only where
// no link names it, once per mount and within the bound of
// `device_volumes`.
Result<FolderIdentity> folder_identity(const std::filesystem::path& path,
                                       const IdentitySources& sources = {});

// What `folder_identity` makes of a mount table's text (the format of
// `/proc/self/mountinfo`) for a folder already resolved, named from the
// root, whose inode is `inode`. The visible mount is found as the system
// walks the path: from the root mount down, each step to the child mount
// met first on the way (the last listed of several on one point), so a
// mount stacked on a folder hides the mounts made below it before.
// Its device, and the file-system id of `resolved`, are taken only when
// `resolved` is still on the mount the table names for it. An id of zero,
// or the mount's device number (what FAT, exFAT and XFS give), is none.
Result<FolderIdentity> identity_in_mount_table(std::string_view table,
                                               const std::filesystem::path& resolved,
                                               std::uint64_t inode, const IdentitySources& sources);

// The stored form: one line "v1 VOLUME PATH INODE" ("-" for no inode),
// each text with "%", space and every byte outside printable ASCII written
// as "%XX". The reader takes only what the writer gives.
std::string identity_text(const FolderIdentity& identity);
Result<FolderIdentity> read_identity_text(std::string_view text);

// For a log line: "volumen uuid:… carpeta /DCIM (inodo 12)".
std::string identity_summary(const FolderIdentity& identity);

}  // namespace vk
