/*
 * Finds the UUID of the file system behind a mount and keeps one read for each mount, so a device
 * that hangs costs its callers a bounded wait. A MountKey comes from mount_key, path_mount_key or
 * its stored text; device_volume looks it up in the table and, where no earlier read holds, has
 * start_read run the reader on a background thread. That thread and the callers share one
 * DeviceRead, guarded by its own mutex, and whichever comes back first settles the answer. The
 * table's mutex is released before the wait, so a slow device delays only the callers of its own
 * mount.
 */
#include "lib/device_volume.h"

#include <blkid/blkid.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "lib/files.h"
#include "lib/logging.h"
#include "lib/owned_thread.h"
#include "lib/path_text.h"
#include "lib/text.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "zadurivud_ivo::lib::volumes";
constexpr std::size_t kMaxIdentifierBytes = 256;
// Mount ids are handed out lowest first, so the table of reads stays as
// large as the most mounts there were at once; this only bounds a flood.
constexpr std::size_t kMaxMounts = 1024;
// Not named in Debian 12's headers: the kernel's mount id that is never
// given to another mount (Linux 6.8 on).
constexpr unsigned kStatxUniqueMountId = 0x4000;

// One mount's read. `decided` is set by the first caller to come back:
// from then on the answer is what it was then, and a later one is dropped.
struct DeviceRead {
  // Guards the two flags and uuid; the deadline is set before the thread starts and does not
  // change afterwards.
  std::mutex mutex;
  std::condition_variable changed;
  // Set when the reader came back, with or without an identifier: answered with an empty uuid
  // means the read failed.
  bool answered = false;
  bool decided = false;
  std::optional<std::string> uuid;
  // Counted from the start of the read, not from each call: with a bound of 2 s, a caller that
  // joins after 1.5 s waits at most 0.5 s more.
  StopClock::time_point deadline;
};

// Takes a whole decimal number and nothing else, apart from the newline or spaces that may end it,
// as in a sysfs file: "12\n" gives 12, while "", "-1", "12a" and a value beyond 64 bits give none.
std::optional<std::uint64_t> read_number(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<struct statx> statx_mount(const fs::path& path, unsigned mask) {
  struct statx info {};
  // The call can succeed without filling the field asked for, for example on an older kernel;
  // stx_mask tells what was really filled, so a missing bit counts as unknown instead of passing
  // on a zero.
  if (::statx(AT_FDCWD, path.c_str(), 0, mask, &info) != 0 || (info.stx_mask & mask) == 0)
    return std::nullopt;
  return info;
}

// Both kinds of mount id arrive in stx_mnt_id, and the mask decides which one it holds; the two
// must not be compared with each other.
std::optional<std::uint64_t> statx_mount_id(const fs::path& folder, unsigned mask) {
  const auto info = statx_mount(folder, mask);
  if (!info) return std::nullopt;
  return info->stx_mnt_id;
}

// The disk's sequence number from sysfs (Linux 5.15 on), 0 where there is
// none; a partition has its disk's. Only sysfs is read, never the device.
std::uint64_t disk_sequence(dev_t device) {
  fs::path dir = fmt::format("/sys/dev/block/{}:{}", major(device), minor(device));
  std::error_code ec;
  // The entry under /sys/dev/block is a link, so ".." is left for the kernel to resolve: from 8:1
  // it leads to the folder of the disk that holds the partition. Normalising the path as text
  // would give /sys/dev/block instead.
  if (fs::exists(dir / "partition", ec)) dir /= "..";
  auto text = read_file(dir / "diskseq");
  return text ? read_number(*text).value_or(0) : 0;
}

}  // namespace

// The reader and the bound are set before the table is shared; the mutex guards by_mount. Each
// entry keeps the full key beside its read, because the mount id alone may by now belong to
// another mount.
struct DeviceVolumes {
  DeviceReader reader;
  std::chrono::milliseconds bound;
  std::mutex mutex;
  std::map<std::string, std::pair<MountKey, std::shared_ptr<DeviceRead>>> by_mount;
};

Result<std::string> read_device_uuid(const std::string& path, dev_t device) {
  const auto failed = [&](std::string_view why) {
    return fail(fmt::format("No se pudo leer el identificador de '{}': {}", utf8_lossy(path), why));
  };
  // Cleared first, so that a null probe that sets no errno is reported as EIO and not as some
  // earlier call's error.
  errno = 0;
  blkid_probe probe = ::blkid_new_probe_from_filename(path.c_str());
  if (probe == nullptr) return failed(os_error(errno != 0 ? errno : EIO));
  struct Free {
    blkid_probe probe;
    ~Free() { ::blkid_free_probe(probe); }
  } free_probe{probe};
  // The path may lead to another device by now, so the device that was really opened is compared
  // with the one of the mount.
  if (::blkid_probe_get_devno(probe) != device) return failed("no es el dispositivo del montaje");
  ::blkid_probe_enable_superblocks(probe, 1);
  ::blkid_probe_set_superblocks_flags(probe, BLKID_SUBLKS_UUID);
  const int found = ::blkid_do_safeprobe(probe);
  if (found == 1) return failed("ningún sistema de archivos conocido");
  if (found == -2) return failed("varios sistemas de archivos a la vez");
  if (found != 0) return failed("el dispositivo no se deja leer");
  const char* value = nullptr;
  std::size_t length = 0;
  if (::blkid_probe_lookup_value(probe, "UUID", &value, &length) != 0 || value == nullptr ||
      value[0] == '\0')
    return failed("el sistema de archivos no tiene identificador");
  // The value points into the probe's own memory, so it is used only while free_probe is still in
  // scope.
  const std::string_view uuid(value);
  if (uuid.size() > kMaxIdentifierBytes) return failed("identificador demasiado largo");
  // Each byte can become four characters ("\x20" for a space), plus the closing NUL: the longest
  // identifier let through, 256 bytes, needs 1025.
  std::string encoded(uuid.size() * 4 + 1, '\0');
  if (::blkid_encode_string(value, encoded.data(), encoded.size()) != 0)
    return failed("identificador ilegible");
  encoded.resize(std::char_traits<char>::length(encoded.c_str()));
  return encoded;
}

std::optional<MountKey> mount_key(const fs::path& folder, std::string mount_id, dev_t device,
                                  std::string source) {
  const std::optional<std::uint64_t> listed = read_number(mount_id);
  const std::optional<std::uint64_t> reached = statx_mount_id(folder, STATX_MNT_ID);
  // A kernel that gives no mount id leaves nothing to compare, and the table's id is then taken as
  // it is; only a differing id or one that is no number is refused.
  if (!listed || (reached && *reached != *listed)) return std::nullopt;
  return MountKey{.mount_id = std::move(mount_id),
                  .unique_id = statx_mount_id(folder, kStatxUniqueMountId).value_or(0),
                  .disk_sequence = disk_sequence(device),
                  .device = device,
                  .source = std::move(source)};
}

Result<FolderFsid> read_folder_fsid(const fs::path& folder) {
  const auto failed = [&](int error) {
    return fail(fmt::format("No se pudo leer el sistema de archivos de '{}': {}",
                            lossy_path(folder), os_error(error)));
  };
  const int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct statfs info {};
  struct statx mount {};
  const bool read = ::fstatfs(fd, &info) == 0;
  // Saved at once, since statx and close below may overwrite errno.
  const int error = errno;
  // The empty path with AT_EMPTY_PATH asks about the open handle itself, so a mount change at the
  // path in between cannot mix two file systems.
  const bool mount_known = ::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &mount) == 0 &&
                           (mount.stx_mask & STATX_MNT_ID) != 0;
  ::close(fd);
  if (!read) return failed(error);
  std::uint32_t words[2] = {};
  static_assert(sizeof info.f_fsid == sizeof words);
  std::memcpy(words, &info.f_fsid, sizeof words);
  return FolderFsid{.first = words[0],
                    .second = words[1],
                    .mount_id = mount_known ? std::optional(mount.stx_mnt_id) : std::nullopt};
}

std::optional<MountKey> path_mount_key(const fs::path& path) {
  const auto info = statx_mount(path, STATX_MNT_ID);
  if (!info) return std::nullopt;
  // A file system without a block device has no entry in sysfs, so its disk sequence ends up as 0.
  const dev_t device = makedev(info->stx_dev_major, info->stx_dev_minor);
  return MountKey{.mount_id = std::to_string(info->stx_mnt_id),
                  .unique_id = statx_mount_id(path, kStatxUniqueMountId).value_or(0),
                  .disk_sequence = disk_sequence(device),
                  .device = device,
                  .source = {}};
}

std::string mount_key_text(const MountKey& key) {
  return fmt::format("m1 {} {} {}:{} {}", key.mount_id, key.unique_id, major(key.device),
                     minor(key.device), key.disk_sequence);
}

Result<MountKey> read_mount_key_text(std::string_view text) {
  const auto unreadable = [&] {
    return fail(fmt::format("Clave de montaje ilegible: '{}'", utf8_lossy(utf8_prefix(text, 200))));
  };
  const std::vector<std::string_view> fields = split_white_space(text);
  if (fields.size() != 5 || fields[0] != "m1") return unreadable();
  const std::size_t colon = fields[3].find(':');
  if (colon == std::string_view::npos) return unreadable();
  const auto mount_id = read_number(fields[1]);
  const auto unique_id = read_number(fields[2]);
  const auto major_number = read_number(fields[3].substr(0, colon));
  const auto minor_number = read_number(fields[3].substr(colon + 1));
  const auto sequence = read_number(fields[4]);
  if (!mount_id || !unique_id || !major_number || !minor_number || !sequence) return unreadable();
  MountKey key{
      .mount_id = std::to_string(*mount_id),
      .unique_id = *unique_id,
      .disk_sequence = *sequence,
      .device = makedev(static_cast<unsigned>(*major_number), static_cast<unsigned>(*minor_number)),
      .source = {}};
  // Writing the key again catches what the parsing lets through: doubled spaces, leading zeros
  // such as "036", and a major number cut by the cast (4294967304 becomes 8).
  if (mount_key_text(key) != text) return unreadable();
  return key;
}

std::shared_ptr<DeviceVolumes> make_device_volumes(DeviceReader reader,
                                                   std::chrono::milliseconds bound) {
  auto volumes = std::make_shared<DeviceVolumes>();
  volumes->reader = std::move(reader);
  volumes->bound = bound;
  return volumes;
}

std::shared_ptr<DeviceVolumes> program_device_volumes() {
  // Never destroyed: a caller may still look a folder up while the process exits.
  static const auto* const volumes = new std::shared_ptr<DeviceVolumes>(
      make_device_volumes(read_device_uuid, std::chrono::seconds(2)));
  return *volumes;
}

namespace {

// Starts the read of the device on a thread of its own. The thread holds
// only the read and its own copies: a caller that gave up on it is gone.
std::shared_ptr<DeviceRead> start_read(const DeviceVolumes& volumes, const MountKey& key) {
  auto read = std::make_shared<DeviceRead>();
  // Taken before the thread is started, so the time it needs to get going counts towards the
  // bound.
  read->deadline = StopClock::now() + volumes.bound;
  const bool started = spawn_background(
      [read, reader = volumes.reader, path = key.source, device = key.device](std::stop_token) {
        Result<std::string> uuid = reader(path, device);
        if (!uuid) log_debug(kTarget, "{}", uuid.error());
        std::lock_guard lock(read->mutex);
        // A caller has already returned without an identifier; storing this one now would give
        // later callers a different answer for the same mount.
        if (read->decided) return;
        read->answered = true;
        if (uuid) read->uuid = std::move(*uuid);
        read->changed.notify_all();
      });
  // Without a thread nobody would ever answer, so the read is settled as failed and callers return
  // at once. No lock is needed, as no other caller has the read yet.
  if (!started) {
    read->answered = true;
    read->decided = true;
  }
  return read;
}

// Whether the mount's earlier read still holds. Where neither the unique
// mount id nor the disk sequence is known, another disk may be under a
// free mount id again: only a read that never answered is kept then.
bool still_holds(const MountKey& key, const MountKey& known, DeviceRead& read) {
  if (key != known) return false;
  if (key.unique_id != 0 || key.disk_sequence != 0) return true;
  // The caller holds the table's mutex, so this one is taken second; no code here takes them in
  // the opposite order.
  std::lock_guard lock(read.mutex);
  return !read.answered;
}

}  // namespace

std::optional<std::string> device_volume(DeviceVolumes& volumes, const MountKey& key) {
  std::shared_ptr<DeviceRead> read;
  {
    std::lock_guard lock(volumes.mutex);
    auto known = volumes.by_mount.find(key.mount_id);
    if (known != volumes.by_mount.end() &&
        still_holds(key, known->second.first, *known->second.second)) {
      read = known->second.second;
    } else {
      // Only a new id makes the table grow, so replacing an entry never clears it. Callers still
      // waiting keep their read through their own shared_ptr.
      if (known == volumes.by_mount.end() && volumes.by_mount.size() >= kMaxMounts)
        volumes.by_mount.clear();
      read = start_read(volumes, key);
      volumes.by_mount.insert_or_assign(key.mount_id, std::pair{key, read});
    }
  }
  std::unique_lock lock(read->mutex);
  // Once the deadline has passed this returns without waiting, so later callers of a hung device
  // are not held up again.
  read->changed.wait_until(lock, read->deadline, [&] { return read->answered; });
  if (!read->decided && !read->answered)
    log_warn(kTarget,
             "El dispositivo '{}' no respondió en {} ms; la carpeta se conoce por el origen del "
             "montaje",
             utf8_lossy(key.source), volumes.bound.count());
  // Set by every caller, but it matters for the first one to time out: the warning is then logged
  // once, and the thread drops a late answer.
  read->decided = true;
  return read->answered ? read->uuid : std::nullopt;
}

}  // namespace vk
