#include "lib/folder_identity.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <set>
#include <system_error>
#include <vector>

#include "lib/files.h"
#include "lib/path_text.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxMountTableBytes = 4u << 20;
constexpr std::size_t kMaxByUuidEntries = 4096;
constexpr std::string_view kIdentifierPrefix = "uuid:";
constexpr std::string_view kSourcePrefix = "mount:";
constexpr std::string_view kFsidPrefix = "fsid:";
constexpr std::size_t kFsidDigits = 16;

// One line of the mount table, its fields unescaped.
struct MountEntry {
  std::string id;
  std::string parent;
  dev_t device = 0;
  std::string root;
  std::string mount_point;
  std::string type;
  std::string source;
};

// The kernel writes a space, tab, newline or backslash in a field as "\ooo".
std::string unescape_octal(std::string_view field) {
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const auto octal = [&](std::size_t at) {
      return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
      out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                               (field[i + 3] - '0'));
      i += 3;
    } else {
      out += field[i];
    }
  }
  return out;
}

std::vector<std::string_view> split_spaces(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  while (start <= line.size()) {
    const std::size_t end = std::min(line.find(' ', start), line.size());
    fields.push_back(line.substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

std::optional<unsigned> read_number(std::string_view text) {
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// "ID PARENT MAJOR:MINOR ROOT MOUNT-POINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPER-OPTIONS"
std::optional<MountEntry> parse_mount_line(std::string_view line) {
  const std::vector<std::string_view> fields = split_spaces(line);
  std::size_t dash = 6;
  while (dash < fields.size() && fields[dash] != "-") ++dash;
  if (dash + 2 >= fields.size()) return std::nullopt;
  const std::string_view device = fields[2];
  const std::size_t colon = device.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const auto major = read_number(device.substr(0, colon));
  const auto minor = read_number(device.substr(colon + 1));
  if (!major || !minor || !read_number(fields[0]) || !read_number(fields[1])) return std::nullopt;
  MountEntry entry{.id = std::string(fields[0]),
                   .parent = std::string(fields[1]),
                   .device = makedev(*major, *minor),
                   .root = unescape_octal(fields[3]),
                   .mount_point = unescape_octal(fields[4]),
                   .type = unescape_octal(fields[dash + 1]),
                   .source = unescape_octal(fields[dash + 2])};
  if (!entry.root.starts_with('/') || !entry.mount_point.starts_with('/')) return std::nullopt;
  return entry;
}

// The table's lines; each mount's id once, so walking down from parent to
// child never comes back to a mount.
Result<std::vector<MountEntry>> parse_mount_table(std::string_view table) {
  std::vector<MountEntry> entries;
  std::set<std::string> ids;
  std::size_t number = 0;
  for (const std::string_view line : split_lines(table)) {
    ++number;
    auto entry = parse_mount_line(line);
    if (!entry || !ids.insert(entry->id).second)
      return fail(fmt::format("Tabla de montajes ilegible en la línea {}", number));
    entries.push_back(std::move(*entry));
  }
  return entries;
}

// The mount the system reaches `names` through: from the root mount, each
// step goes to the child whose mount point comes first on the way (the last
// listed of several on one point), until no child lies on the way. A mount
// stacked on a folder hides the mounts below it, as it does for the system.
const MountEntry* visible_mount(const std::vector<MountEntry>& table,
                                const std::vector<std::string>& names) {
  std::set<std::string_view> ids;
  for (const MountEntry& e : table) ids.insert(e.id);
  const MountEntry* current = nullptr;
  for (const MountEntry& e : table)
    if (e.mount_point == "/" && !ids.contains(e.parent)) current = &e;
  while (current != nullptr) {
    const MountEntry* next = nullptr;
    std::size_t next_depth = 0;
    for (const MountEntry& e : table) {
      if (e.parent != current->id) continue;
      const std::vector<std::string> point = path_names(e.mount_point);
      if (!names_within(names, point)) continue;
      if (next == nullptr || point.size() <= next_depth) {
        next = &e;
        next_depth = point.size();
      }
    }
    if (next == nullptr) break;
    current = next;
  }
  return current;
}

bool inodes_last(std::string_view type) {
  static constexpr std::array<std::string_view, 6> kLasting = {"ext2", "ext3",  "ext4",
                                                               "xfs",  "btrfs", "tmpfs"};
  for (const std::string_view t : kLasting)
    if (t == type) return true;
  return false;
}

// The block device the mount's source names, when it is that mount's own
// device (a tmpfs named like a device is not it); btrfs gives its mounts a
// number of their own.
std::optional<dev_t> source_device(const MountEntry& mount) {
  struct stat device {};
  if (!mount.source.starts_with('/') || ::stat(mount.source.c_str(), &device) != 0 ||
      !S_ISBLK(device.st_mode))
    return std::nullopt;
  if (device.st_rdev != mount.device && mount.type != "btrfs") return std::nullopt;
  return device.st_rdev;
}

// The name of the by-uuid link that resolves to `device`. Of several links,
// the first by name; none past the entry limit.
std::optional<std::string> linked_uuid(dev_t device, const fs::path& by_uuid) {
  struct stat folder {};
  if (::stat(by_uuid.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(by_uuid, ec);
  std::optional<std::string> found;
  std::size_t seen = 0;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (++seen > kMaxByUuidEntries) return std::nullopt;
    struct stat link {};
    if (::stat(it->path().c_str(), &link) != 0 || !S_ISBLK(link.st_mode) || link.st_rdev != device)
      continue;
    std::string name = it->path().filename().native();
    if (!found || name < *found) found = std::move(name);
  }
  if (ec) return std::nullopt;
  return found;
}

// The file system's own identifier: the by-uuid link's name, else what the
// device itself gives when the folder is still on the table's mount.
std::optional<std::string> volume_uuid(const MountEntry& mount, const fs::path& folder,
                                       const IdentitySources& sources) {
  const std::optional<dev_t> device = source_device(mount);
  if (!device) return std::nullopt;
  if (auto linked = linked_uuid(*device, sources.by_uuid)) return linked;
  if (!sources.device_volumes) return std::nullopt;
  const std::optional<MountKey> key = mount_key(folder, mount.id, *device, mount.source);
  if (!key) return std::nullopt;
  return device_volume(*sources.device_volumes, *key);
}

// The file systems whose kernel derives `f_fsid` from the file system's own
// UUID; the others give the device number (FAT, exFAT, XFS) or one id per
// mount (tmpfs), which tell no disk from the next.
bool fsid_from_uuid(std::string_view type) {
  return type == "ext2" || type == "ext3" || type == "ext4" || type == "btrfs";
}

// The folder's `f_fsid` as `stat -f` prints it (the first word first), on a
// file system that derives it from its UUID and while the folder is on the
// table's mount. Zero, or the mount's device number packed as the kernel
// packs it, is no identifier.
std::optional<std::string> folder_fsid(const MountEntry& mount, const fs::path& folder,
                                       const IdentitySources& sources) {
  if (!sources.folder_fsid || !fsid_from_uuid(mount.type)) return std::nullopt;
  const Result<FolderFsid> read = sources.folder_fsid(folder);
  const std::optional<unsigned> listed = read_number(mount.id);
  if (!read || !listed || (read->mount_id && *read->mount_id != *listed)) return std::nullopt;
  const std::uint64_t packed = std::uint64_t{read->second} << 32 | read->first;
  if (packed == 0 || packed == mount.device) return std::nullopt;
  return fmt::format("{:08x}{:08x}", read->first, read->second);
}

bool fsid_text(std::string_view volume) {
  if (!volume.starts_with(kFsidPrefix) || volume.size() != kFsidPrefix.size() + kFsidDigits)
    return false;
  const std::string_view digits = volume.substr(kFsidPrefix.size());
  return digits.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
         digits.find_first_not_of('0') != std::string_view::npos;
}

// The whole mount table, from a regular file only: opening a FIFO or a
// device could hang or act.
Result<std::string> read_mount_table(const fs::path& path) {
  const auto failed = [&](std::string_view why) {
    return fail(
        fmt::format("No se pudo leer la tabla de montajes '{}': {}", lossy_path(path), why));
  };
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return failed(os_error(errno));
  if (!S_ISREG(info.st_mode)) return failed("no es un archivo");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return failed(os_error(errno));
  Result<std::string> text = ::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)
                                 ? failed("no es un archivo")
                                 : read_all(fd, kMaxMountTableBytes);
  ::close(fd);
  if (!text) return failed(text.error());
  return text;
}

bool plain_byte(unsigned char c) { return c > ' ' && c < 0x7F && c != '%'; }

std::string escape_field(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (plain_byte(byte))
      out += c;
    else
      out += fmt::format("%{:02X}", byte);
  }
  return out;
}

// The text `escape_field` wrote; none for any other spelling of it.
std::optional<std::string> unescape_field(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    unsigned value = 0;
    const char* digits = text.data() + i + 1;
    if (text.size() - i < 3 || std::from_chars(digits, digits + 2, value, 16).ptr != digits + 2)
      return std::nullopt;
    out += static_cast<char>(value);
    i += 2;
  }
  if (escape_field(out) != text) return std::nullopt;
  return out;
}

}  // namespace

Result<FolderIdentity> identity_in_mount_table(std::string_view table, const fs::path& resolved,
                                               std::uint64_t inode,
                                               const IdentitySources& sources) {
  auto entries = parse_mount_table(table);
  if (!entries) return fail(std::move(entries.error()));
  const std::vector<std::string> names = path_names(resolved);
  const MountEntry* mount = resolved.is_absolute() ? visible_mount(*entries, names) : nullptr;
  if (mount == nullptr)
    return fail(
        fmt::format("La tabla de montajes no nombra el montaje de '{}'", lossy_path(resolved)));
  fs::path below = mount->root;
  for (std::size_t i = path_names(mount->mount_point).size(); i < names.size(); ++i)
    below /= names[i];
  std::string source = std::string(kSourcePrefix) + mount->type + ":" + mount->source;
  std::string volume = source;
  if (const std::optional<std::string> uuid = volume_uuid(*mount, resolved, sources))
    volume = std::string(kIdentifierPrefix) + *uuid;
  else if (const std::optional<std::string> fsid = folder_fsid(*mount, resolved, sources))
    volume = std::string(kFsidPrefix) + *fsid;
  return FolderIdentity{
      .volume = std::move(volume),
      .path = below.lexically_normal().native(),
      .inode = inodes_last(mount->type) ? std::optional<std::uint64_t>(inode) : std::nullopt,
      .mount_source = std::move(source)};
}

bool FolderIdentity::operator==(const FolderIdentity& other) const {
  return volume == other.volume && path == other.path && inode == other.inode;
}

bool has_volume_identifier(const FolderIdentity& identity) {
  return identity.volume.starts_with(kIdentifierPrefix) || fsid_text(identity.volume);
}

namespace {

// "HOST" with no folder's path in it; an IPv6 address in brackets is one.
bool plain_host(std::string_view host) {
  return !host.empty() && host.find('/') == std::string_view::npos;
}

// The host of "HOST:REST" ("[ADDRESS]:REST" for IPv6) and what follows the
// colon; none without that colon.
std::optional<std::pair<std::string_view, std::string_view>> host_and_rest(
    std::string_view source) {
  const std::size_t colon = source.starts_with('[') ? source.find("]:") + 1 : source.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  return std::pair{source.substr(0, colon), source.substr(colon + 1)};
}

bool share_source(std::string_view type, std::string_view source) {
  if (type == "nfs" || type == "nfs4") {
    const auto parts = host_and_rest(source);
    return parts && plain_host(parts->first) && parts->second.starts_with('/');
  }
  if (type == "cifs" || type == "smb3") {
    if (!source.starts_with("//")) return false;
    const std::string_view rest = source.substr(2);
    const std::size_t slash = rest.find('/');
    return slash != 0 && slash != std::string_view::npos && slash + 1 < rest.size();
  }
  if (type == "fuse.sshfs") {
    const std::size_t at = source.find('@');
    const std::size_t colon = source.find(':');
    if (at != std::string_view::npos && at < colon) source.remove_prefix(at + 1);
    const auto parts = host_and_rest(source);
    return parts && plain_host(parts->first);
  }
  if (type == "zfs") return !source.empty() && !source.starts_with('/');
  return false;
}

}  // namespace

bool names_a_share(const FolderIdentity& identity) {
  if (!identity.volume.starts_with(kSourcePrefix)) return false;
  const std::string_view form = std::string_view(identity.volume).substr(kSourcePrefix.size());
  const std::size_t type_end = form.find(':');
  if (type_end == std::string_view::npos) return false;
  return share_source(form.substr(0, type_end), form.substr(type_end + 1));
}

std::optional<FolderIdentity> in_source_form(const FolderIdentity& identity) {
  if (identity.mount_source.empty()) return std::nullopt;
  FolderIdentity source = identity;
  source.volume = identity.mount_source;
  return source;
}

Result<FolderIdentity> folder_identity(const fs::path& path, const IdentitySources& sources) {
  std::error_code ec;
  const fs::path resolved = fs::canonical(path, ec);
  if (ec)
    return fail(fmt::format("No se encuentra la carpeta '{}': {}", lossy_path(path), ec.message()));
  struct stat info {};
  if (::stat(resolved.c_str(), &info) != 0)
    return fail(
        fmt::format("No se encuentra la carpeta '{}': {}", lossy_path(path), os_error(errno)));
  if (!S_ISDIR(info.st_mode)) return fail(fmt::format("'{}' no es una carpeta", lossy_path(path)));
  auto table = read_mount_table(sources.mount_table);
  if (!table) return fail(std::move(table.error()));
  return identity_in_mount_table(*table, resolved, info.st_ino, sources);
}

std::string identity_text(const FolderIdentity& identity) {
  return fmt::format("v1 {} {} {}", escape_field(identity.volume), escape_field(identity.path),
                     identity.inode ? std::to_string(*identity.inode) : "-");
}

Result<FolderIdentity> read_identity_text(std::string_view text) {
  const auto unreadable = [&] {
    return fail(
        fmt::format("Identidad de carpeta ilegible: '{}'", utf8_lossy(utf8_prefix(text, 200))));
  };
  const std::vector<std::string_view> fields = split_spaces(text);
  if (fields.size() != 4 || fields[0] != "v1") return unreadable();
  auto volume = unescape_field(fields[1]);
  auto path = unescape_field(fields[2]);
  if (!volume || !path || !path->starts_with('/')) return unreadable();
  const bool uuid =
      volume->starts_with(kIdentifierPrefix) && volume->size() > kIdentifierPrefix.size();
  const std::size_t type_end = volume->find(':', kSourcePrefix.size());
  const bool mount = volume->starts_with(kSourcePrefix) && type_end != std::string::npos &&
                     type_end > kSourcePrefix.size();
  if (!uuid && !mount && !fsid_text(*volume)) return unreadable();
  FolderIdentity identity{.volume = std::move(*volume), .path = std::move(*path), .inode = {}};
  if (mount) identity.mount_source = identity.volume;
  if (fields[3] != "-") {
    std::uint64_t inode = 0;
    const std::string_view digits = fields[3];
    std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (std::to_string(inode) != digits) return unreadable();
    identity.inode = inode;
  }
  return identity;
}

std::string identity_summary(const FolderIdentity& identity) {
  std::string out =
      fmt::format("volumen {} carpeta {}", utf8_lossy(identity.volume), utf8_lossy(identity.path));
  if (identity.inode) out += fmt::format(" (inodo {})", *identity.inode);
  return out;
}

}  // namespace vk
