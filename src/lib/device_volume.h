// A file system's identifier read from its block device (libblkid), for a
// mount no by-uuid link names: read once per mount, on a thread of its own
// and within a time bound, so a card reader that stops answering holds no
// caller past the bound and is not read again for that mount. Also the
// file-system id the kernel gives a folder (statfs), which never opens the
// device, and the key that tells one mount from the next, with its stored
// form.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace vk {

// The UUID of the file system on the block device at `path` (for FAT and
// exFAT the volume serial), as blkid's low-level probe gives it, written
// as udev names its by-uuid links. An error when the device cannot be
// opened, is not `device`, or holds no single file system with one.
Result<std::string> read_device_uuid(const std::string& path, dev_t device);

// Reads a device's identifier: `read_device_uuid`, or a test's own step.
using DeviceReader = std::function<Result<std::string>(const std::string& path, dev_t device)>;

// One mount of one device. The kernel gives a mount id free again to the
// next mount, so a card swapped in the same reader is told apart by the
// kernel's unique mount id and the device's disk sequence number (which
// changes with each medium and each loop attach), where they are known.
struct MountKey {
  std::string mount_id;  // the mount table's
  std::uint64_t unique_id = 0;
  std::uint64_t disk_sequence = 0;
  dev_t device = 0;
  std::string source;

  bool operator==(const MountKey&) const = default;
};

// The key of the mount `mount_id` that `folder` lies on, its source `source`
// being the block device `device`. None when the folder is on another
// mount now than the table said.
std::optional<MountKey> mount_key(const std::filesystem::path& folder, std::string mount_id,
                                  dev_t device, std::string source);

// What statfs gives of one folder: its file system's id, the two words of
// `f_fsid` as the kernel fills them, and the mount the folder was reached
// through then (the kernel's mount id; none where statx does not give it).
struct FolderFsid {
  std::uint32_t first = 0;   // f_fsid.val[0]
  std::uint32_t second = 0;  // f_fsid.val[1]
  std::optional<std::uint64_t> mount_id;
};

// Both read from one handle of the folder (O_PATH: nothing is read from the
// disk), so the id is the one of the mount named beside it.
Result<FolderFsid> read_folder_fsid(const std::filesystem::path& folder);

// Reads a folder's file-system id: `read_folder_fsid`, or a test's own step.
using FsidReader = std::function<Result<FolderFsid>(const std::filesystem::path& folder)>;

// The key of the mount that `path` is on (links followed), as the kernel
// gives it to a stat of the path: the mount id, the unique mount id, the
// device and its disk sequence; no source. None when the path cannot be
// looked at.
std::optional<MountKey> path_mount_key(const std::filesystem::path& path);

// The stored form of such a key: "m1 MOUNT-ID UNIQUE-ID MAJOR:MINOR
// DISK-SEQUENCE", a number the kernel does not give written 0; the source
// is no part of it. The reader takes only what the writer gives.
std::string mount_key_text(const MountKey& key);
Result<MountKey> read_mount_key_text(std::string_view text);

// Each mount's read, shared by its callers.
struct DeviceVolumes;

std::shared_ptr<DeviceVolumes> make_device_volumes(DeviceReader reader,
                                                   std::chrono::milliseconds bound);
// The program's own: `read_device_uuid`, within 2 s.
std::shared_ptr<DeviceVolumes> program_device_volumes();

// The identifier of the file system mounted as `key`, read once for that
// mount: its first caller starts the read, and it and every caller meanwhile
// wait for it until the bound passes. None when the device could not be
// read or gave no answer in the bound; that holds for the rest of the mount,
// also when the answer comes later.
std::optional<std::string> device_volume(DeviceVolumes& volumes, const MountKey& key);

}  // namespace vk
