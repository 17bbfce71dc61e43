#include "lib/folder_identity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "lib/device_volume.h"
#include "lib/files.h"

namespace vk {

// Failures show the stored form rather than the struct's bytes.
void PrintTo(const FolderIdentity& identity, std::ostream* out) { *out << identity_text(identity); }

namespace {

namespace fs = std::filesystem;

const fs::path kTables = fs::path(VK_SOURCE_DIR) / "tests/lib/fixtures/mountinfo";
// Captured tables name this machine's devices: none is read for them.
const IdentitySources kNoDevices{
    .by_uuid = "/nonexistent/by-uuid", .device_volumes = nullptr, .folder_fsid = nullptr};

std::string table(const std::string& name) {
  auto text = read_file(kTables / (name + ".txt"));
  EXPECT_TRUE(text) << name;
  return text.value_or("");
}

fs::path make_temp_folder() {
  std::string pattern = (fs::temp_directory_path() / "vk_identity_XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return {};
  return fs::canonical(pattern);
}

// Mount tables captured on this machine (fixtures/mountinfo/capture.sh),
// with the inode numbers the folders had then.
TEST(FolderIdentityTable, CapturedTablesGiveTheVisibleMount) {
  struct Case {
    std::string table;
    std::string folder;
    std::uint64_t inode;
    FolderIdentity want;
  };
  const std::string vk = "/tmp/vk_mounts/";
  for (const Case& c : {
           Case{"plain", "/", 2, {"mount:ext4:/dev/vda", "/", 2}},
           Case{"plain", "/tmp", 247066, {"mount:ext4:/dev/vda", "/tmp", 247066}},
           // Two tmpfs stacked on /dev/shm: the second is the one seen.
           Case{"plain", "/dev/shm/x", 5, {"mount:tmpfs:tmpfs", "/x", 5}},
           // proc and cgroup make their inode numbers up.
           Case{"plain", "/proc/self/fd", 40, {"mount:proc:proc", "/self/fd", std::nullopt}},
           Case{"plain", "/sys/fs/cgroup/cpu", 1, {"mount:cgroup:cgroup", "/", std::nullopt}},
           Case{"tmpfs", vk + "tarjeta", 1, {"mount:tmpfs:tarjeta", "/", 1}},
           Case{"tmpfs", vk + "tarjeta/DCIM", 2, {"mount:tmpfs:tarjeta", "/DCIM", 2}},
           // A name that only starts like the mount point is not below it.
           Case{"tmpfs", vk + "tarjetas", 77, {"mount:ext4:/dev/vda", vk + "tarjetas", 77}},
           // The sub-folder bound elsewhere and reached through the whole disk.
           Case{
               "bind", vk + "disco/DCIM/100CAM", 13, {"mount:ext4:/dev/loop0", "/DCIM/100CAM", 13}},
           Case{"bind", vk + "bind/100CAM", 13, {"mount:ext4:/dev/loop0", "/DCIM/100CAM", 13}},
           Case{"bind", vk + "bind", 12, {"mount:ext4:/dev/loop0", "/DCIM", 12}},
           // Spaces, tabs and backslashes written as octal escapes.
           Case{"spaces",
                vk + "Mi tarjeta/Fotos de\tviaje",
                2,
                {"mount:tmpfs:mi card", "/Fotos de\tviaje", 2}},
           Case{"spaces", vk + "tab\ty\\barra", 1, {"mount:tmpfs:otra\\card", "/", 1}},
           Case{"spaces",
                vk + "Mi\\040tarjeta",
                9,
                {"mount:ext4:/dev/vda", vk + "Mi\\040tarjeta", 9}},
           // "segunda" stacked on "primera" hides "interior", mounted on
           // primera's sub-folder before, though its mount point is longer.
           Case{"stacked", vk + "pila", 1, {"mount:tmpfs:segunda", "/", 1}},
           Case{"stacked", vk + "pila/sub", 2, {"mount:tmpfs:segunda", "/sub", 2}},
           Case{"stacked", vk + "pila/sub/x", 3, {"mount:tmpfs:segunda", "/sub/x", 3}},
       }) {
    auto got = identity_in_mount_table(table(c.table), c.folder, c.inode, kNoDevices);
    ASSERT_TRUE(got) << c.table << " " << c.folder << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.table << " " << c.folder << ": " << identity_text(*got);
    EXPECT_FALSE(has_volume_identifier(*got)) << c.table << " " << c.folder;
    EXPECT_EQ(got->mount_source, c.want.volume) << c.table << " " << c.folder;
  }
}

TEST(FolderIdentityTable, TablesThatDoNotReadAreErrors) {
  const std::string root = "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
  for (const std::string& text : {
           std::string(),
           std::string("28 1 254:0 / / rw,relatime ext4 /dev/vda rw\n"),
           std::string("28 1 254:0 / / rw,relatime - ext4\n"),
           std::string("x 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"),
           std::string("28 1 2540 / / rw,relatime - ext4 /dev/vda rw\n"),
           std::string("28 1 254:0 / relative rw,relatime - ext4 /dev/vda rw\n"),
           root + "garbage\n",
           // No root mount: every parent is listed, one of them itself.
           std::string("5 5 0:1 / / rw - ext4 a rw\n"),
           std::string("1 2 0:1 / / rw - ext4 a rw\n2 1 0:2 / / rw - ext4 b rw\n"),
           // One id twice, which would let a walk from parent to child loop.
           root + "30 28 0:5 / /a rw - tmpfs t rw\n28 30 0:6 / /a rw - tmpfs u rw\n",
       }) {
    auto got = identity_in_mount_table(text, "/home/ana", 3, kNoDevices);
    EXPECT_FALSE(got) << text << identity_text(*got);
  }
  EXPECT_FALSE(identity_in_mount_table(root, "relative/x", 3, kNoDevices));
}

TEST(FolderIdentityText, StoredFormReadsBack) {
  for (const FolderIdentity& identity : {
           FolderIdentity{"uuid:b217343f-bb96-4e05-a11f-62eaa1ef9c8d", "/DCIM/100CAM", 12},
           FolderIdentity{"uuid:1234-ABCD", "/", std::nullopt},
           FolderIdentity{"fsid:bde1bc25230cd539", "/r1", 11313861},
           FolderIdentity{"fsid:000000000000ef53", "/", std::nullopt},
           FolderIdentity{"mount:nfs:server:/export dir", "/a b/%41/c:d", 0},
           FolderIdentity{"mount:tmpfs:", "/línea\nnueva\t\\", UINT64_MAX},
           FolderIdentity{"mount:fuse.sshfs:ana@host:", std::string("/\xff\x80 no utf-8\x7f"), 7},
       }) {
    const std::string text = identity_text(identity);
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    auto back = read_identity_text(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, identity) << text;
  }
  EXPECT_EQ(identity_text({"uuid:AB-12", "/Mis fotos", 12}), "v1 uuid:AB-12 /Mis%20fotos 12");
  EXPECT_EQ(identity_text({"mount:tmpfs:tarjeta", "/", std::nullopt}),
            "v1 mount:tmpfs:tarjeta / -");
  EXPECT_EQ(identity_text({"fsid:bde1bc25230cd539", "/r1", 11313861}),
            "v1 fsid:bde1bc25230cd539 /r1 11313861");
}

// The file-system id is a volume identifier of its own form: neither a
// by-uuid name nor a mount's source, and with no source read back.
TEST(FolderIdentityText, FsidFormIsAVolumeIdentifier) {
  auto read = read_identity_text("v1 fsid:bde1bc25230cd539 /r1 11313861");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(has_volume_identifier(*read));
  EXPECT_EQ(read->mount_source, "");
  EXPECT_EQ(in_source_form(*read), std::nullopt);
  EXPECT_NE(*read, (FolderIdentity{"uuid:bde1bc25230cd539", "/r1", 11313861}));
  const FolderIdentity found{"fsid:bde1bc25230cd539", "/r1", 11313861, "mount:ext4:/dev/vda"};
  EXPECT_EQ(found, *read);
  EXPECT_EQ(in_source_form(found), (FolderIdentity{"mount:ext4:/dev/vda", "/r1", 11313861}));
}

// The mount's source goes along with a volume identifier for matching an
// identity stored in the source form; it is neither stored nor compared.
TEST(FolderIdentityText, SourceFormBesideAVolumeIdentifier) {
  const FolderIdentity found{"uuid:AB-12", "/DCIM", 12, "mount:ext4:/dev/sdb1"};
  EXPECT_TRUE(has_volume_identifier(found));
  EXPECT_EQ(in_source_form(found), (FolderIdentity{"mount:ext4:/dev/sdb1", "/DCIM", 12}));
  EXPECT_EQ(in_source_form(found)->mount_source, "mount:ext4:/dev/sdb1");
  EXPECT_EQ(found, (FolderIdentity{"uuid:AB-12", "/DCIM", 12, "mount:ext4:/dev/sdc1"}));
  EXPECT_NE(found, (FolderIdentity{"uuid:AB-13", "/DCIM", 12, "mount:ext4:/dev/sdb1"}));
  EXPECT_NE(found, (FolderIdentity{"uuid:AB-12", "/DCIM", std::nullopt, "mount:ext4:/dev/sdb1"}));
  EXPECT_EQ(identity_text(found), "v1 uuid:AB-12 /DCIM 12");

  auto identifier = read_identity_text(identity_text(found));
  ASSERT_TRUE(identifier) << identifier.error();
  EXPECT_TRUE(has_volume_identifier(*identifier));
  EXPECT_EQ(identifier->mount_source, "");
  EXPECT_EQ(in_source_form(*identifier), std::nullopt);

  auto source = read_identity_text("v1 mount:ext4:/dev/sdb1 /DCIM 12");
  ASSERT_TRUE(source) << source.error();
  EXPECT_FALSE(has_volume_identifier(*source));
  EXPECT_EQ(source->mount_source, "mount:ext4:/dev/sdb1");
  EXPECT_EQ(in_source_form(*source), *source);
  EXPECT_EQ(in_source_form(found), *source);
}

TEST(FolderIdentityText, OtherTextsAreErrors) {
  for (const std::string_view text : {"",
                                      "v1",
                                      "v1 uuid:a /",
                                      "v2 uuid:a / 1",
                                      "v1 uuid:a / 1 2",
                                      "v1  uuid:a / 1",
                                      "v1 uuid:a / 1\n",
                                      "v1 uuid:a / 1 ",
                                      "v1 uuid: / 1",
                                      "v1 mount::x / 1",
                                      "v1 mount:tmpfs / 1",
                                      "v1 fsid: / 1",
                                      "v1 fsid:0000000000000000 / 1",
                                      "v1 fsid:BDE1BC25230CD539 / 1",
                                      "v1 fsid:bde1bc25230cd53 / 1",
                                      "v1 fsid:bde1bc25230cd5390 / 1",
                                      "v1 fsid:bde1bc25230cd53g / 1",
                                      "v1 fsid:-de1bc25230cd539 / 1",
                                      "v1 disk:a / 1",
                                      "v1 uuid:a relative 1",
                                      "v1 uuid:a  1",
                                      "v1 uuid:a /x%2 1",
                                      "v1 uuid:a /x% 1",
                                      "v1 uuid:a /x%zz 1",
                                      "v1 uuid:a /x%41 1",
                                      "v1 uuid:a /x%c3%b1 1",
                                      "v1 uuid:a /x%+1 1",
                                      "v1 uuid:a / -1",
                                      "v1 uuid:a / +1",
                                      "v1 uuid:a / 01",
                                      "v1 uuid:a / 1x",
                                      "v1 uuid:a / 18446744073709551616",
                                      "v1 uuid:a /a\tb 1",
                                      "v1 uuid:a /\xc3\xb1 1"}) {
    auto got = read_identity_text(text);
    EXPECT_FALSE(got) << "'" << text << "' read as " << identity_text(*got);
    if (!got) {
      EXPECT_TRUE(got.error().starts_with("Identidad de carpeta ilegible")) << got.error();
    }
  }
}

TEST(FolderIdentityText, SummaryForALogLine) {
  EXPECT_EQ(identity_summary({"uuid:AB-12", "/DCIM", 12}),
            "volumen uuid:AB-12 carpeta /DCIM (inodo 12)");
  EXPECT_EQ(identity_summary({"mount:tmpfs:tarjeta", "/Fotos \xff", std::nullopt}),
            "volumen mount:tmpfs:tarjeta carpeta /Fotos \xEF\xBF\xBD");
}

// Folders of this machine's own file systems, read through the real mount table.
class FolderIdentityFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_folder();
    ASSERT_FALSE(dir_.empty());
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(FolderIdentityFolders, OneFolderTwiceIsEqualAndLinksAreFollowed) {
  fs::create_directories(dir_ / "a/sub");
  fs::create_directory(dir_ / "b");
  fs::create_directory_symlink(dir_ / "a", dir_ / "enlace");
  auto first = folder_identity(dir_ / "a");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->path.ends_with((dir_ / "a").filename().native())) << first->path;
  EXPECT_EQ(folder_identity(dir_ / "a"), first);
  EXPECT_EQ(folder_identity(dir_ / "enlace"), first);
  EXPECT_EQ(folder_identity(dir_ / "b/../a/./"), first);
  EXPECT_NE(folder_identity(dir_ / "a/sub"), first);

  // The link pointed at another folder since: another identity.
  fs::remove(dir_ / "enlace");
  fs::create_directory_symlink(dir_ / "b", dir_ / "enlace");
  auto repointed = folder_identity(dir_ / "enlace");
  ASSERT_TRUE(repointed) << repointed.error();
  EXPECT_NE(*repointed, *first);
  EXPECT_EQ(repointed, folder_identity(dir_ / "b"));
}

TEST_F(FolderIdentityFolders, WhatIsNoFolderIsAnError) {
  std::ofstream(dir_ / "archivo.txt") << "x";
  fs::create_symlink(dir_ / "archivo.txt", dir_ / "enlace");
  fs::create_symlink(dir_ / "nada", dir_ / "roto");
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  struct Case {
    fs::path path;
    std::string error;
  };
  for (const Case& c : {
           Case{dir_ / "nada", "No se encuentra la carpeta"},
           Case{dir_ / "roto", "No se encuentra la carpeta"},
           Case{dir_ / "nada/sub", "No se encuentra la carpeta"},
           Case{dir_ / "archivo.txt", "no es una carpeta"},
           Case{dir_ / "enlace", "no es una carpeta"},
           Case{dir_ / "fifo", "no es una carpeta"},
           Case{"/dev/null", "no es una carpeta"},
       }) {
    auto got = folder_identity(c.path);
    ASSERT_FALSE(got) << c.path << " " << identity_text(*got);
    EXPECT_NE(got.error().find(c.error), std::string::npos) << c.path << ": " << got.error();
  }
}

// A mount table that is a FIFO, a folder, missing or too large is refused
// without waiting for a writer.
TEST_F(FolderIdentityFolders, MountTablesThatCannotBeReadAreErrors) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir_ / "carpeta");
  {
    std::ofstream big(dir_ / "grande.txt");
    const std::string line = "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
    for (std::size_t written = 0; written <= (4u << 20); written += line.size()) big << line;
  }
  for (const fs::path& mount_table :
       {dir_ / "fifo", dir_ / "carpeta", dir_ / "nada", dir_ / "grande.txt"}) {
    auto got = folder_identity(dir_, {.mount_table = mount_table, .by_uuid = "/nonexistent"});
    ASSERT_FALSE(got) << mount_table;
    EXPECT_TRUE(got.error().starts_with("No se pudo leer la tabla de montajes")) << got.error();
  }
}

// What a mount and a loop device need: root, and a system that lets it.
std::optional<std::string> run(const std::string& command) {
  FILE* pipe = ::popen((command + " </dev/null 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[512];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A mount made by the test, gone when the guard goes.
class Mounted {
 public:
  Mounted(const std::string& source, const fs::path& at, const char* type, const char* options,
          unsigned long flags = 0)
      : at_(at) {
    ok_ = ::mount(source.c_str(), at.c_str(), type, flags, options) == 0;
  }
  ~Mounted() {
    if (ok_ && ::umount2(at_.c_str(), 0) != 0) ::umount2(at_.c_str(), MNT_DETACH);
  }
  Mounted(const Mounted&) = delete;
  Mounted& operator=(const Mounted&) = delete;
  bool ok() const { return ok_; }

 private:
  fs::path at_;
  bool ok_ = false;
};

// An image attached to a loop device (the free one, or the one named),
// detached when the guard goes. Another test may hold the named device for
// a moment: it is asked for again for up to 10 s.
class LoopDevice {
 public:
  explicit LoopDevice(const fs::path& image, const std::string& device = "") {
    const std::string quoted = "'" + image.string() + "'";
    if (device.empty()) {
      device_ = run("losetup -f --show " + quoted).value_or("");
      return;
    }
    for (int attempt = 0; attempt < 100 && device_.empty(); ++attempt) {
      if (run("losetup " + device + " " + quoted))
        device_ = device;
      else
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~LoopDevice() {
    if (!device_.empty()) run("losetup -d " + device_);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

constexpr const char* kNoExt4 = "ext4 on a loop device cannot be mounted here";

// The file-system id `stat -f` prints for the folder, as 16 hex digits.
std::string fsid_shown(const fs::path& folder) {
  std::string shown = run("stat -f -c %i '" + folder.string() + "'").value_or("");
  if (shown.empty() || shown.size() > 16) return shown;
  return std::string(16 - shown.size(), '0') + shown;
}

struct Stat {
  dev_t device;
  ino_t inode;
  bool operator==(const Stat&) const = default;
};
Stat stat_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return {info.st_dev, info.st_ino};
}

// Cards and disks swapped at one folder, as root; the by-uuid folder is the
// test's own, with the links udev would make.
class FolderIdentityMounts : public FolderIdentityFolders {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
    FolderIdentityFolders::SetUp();
    at_ = dir_ / "punto";
    by_uuid_ = dir_ / "by-uuid";
    fs::create_directories(at_);
    fs::create_directories(by_uuid_);
    if (!Mounted("vk_probe", at_, "tmpfs", "size=64k").ok()) GTEST_SKIP() << "mount is not allowed";
  }

  // A new image made by `mkfs` and its UUID as blkid reads it; none when
  // either fails.
  std::string make_image(const fs::path& image, const std::string& mkfs = "mkfs.ext4 -q -F") {
    std::ofstream(image).close();
    fs::resize_file(image, 8u << 20);
    if (!run(mkfs + " '" + image.string() + "'")) return "";
    return run("blkid -p -o value -s UUID '" + image.string() + "'").value_or("");
  }
  // The by-uuid folder holding only the link `uuid` → `device`.
  void link_uuid(const std::string& uuid, const std::string& device) {
    for (const auto& entry : fs::directory_iterator(by_uuid_)) fs::remove(entry.path());
    fs::create_symlink(device, by_uuid_ / uuid);
  }
  Result<FolderIdentity> identity(const fs::path& path) {
    return folder_identity(path, {.by_uuid = by_uuid_});
  }

  fs::path at_;
  fs::path by_uuid_;
};

TEST_F(FolderIdentityMounts, TwoCardsInTurnAtOneFolderDiffer) {
  std::optional<FolderIdentity> first;
  for (const char* card : {"tarjetaA", "tarjetaB"}) {
    Mounted mounted(card, at_, "tmpfs", "size=1m");
    ASSERT_TRUE(mounted.ok());
    fs::create_directories(at_ / "DCIM/100CAM");
    auto got = identity(at_ / "DCIM");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, (FolderIdentity{std::string("mount:tmpfs:") + card, "/DCIM", got->inode}));
    EXPECT_TRUE(got->inode);
    if (first) {
      EXPECT_NE(*got, *first);
    }
    first = *got;
  }
}

// Two images attached in turn to one loop device: what the system gives
// cannot tell them apart (the mount table gives the second mount the first
// one's id, too), the file system's own identifier does, from a by-uuid
// link or read from the device.
TEST_F(FolderIdentityMounts, TwoImagesInTurnOnOneLoopDeviceDiffer) {
  const std::string uuid_a = make_image(dir_ / "a.img");
  const std::string uuid_b = make_image(dir_ / "b.img");
  if (uuid_a.empty() || uuid_b.empty()) GTEST_SKIP() << "mkfs.ext4 or blkid is missing";
  std::string device;
  std::optional<FolderIdentity> first;
  std::optional<FolderIdentity> first_fsid;
  std::optional<Stat> first_stat;
  struct Card {
    fs::path image;
    std::string uuid;
  };
  for (const Card& card : {Card{dir_ / "a.img", uuid_a}, Card{dir_ / "b.img", uuid_b}}) {
    LoopDevice loop(card.image, device);
    if (loop.device().empty())
      GTEST_SKIP() << (device.empty() ? "losetup is not allowed" : device + " stays taken");
    device = loop.device();
    Mounted mounted(device, at_, "ext4", "");
    if (!mounted.ok() && !first) GTEST_SKIP() << kNoExt4;
    ASSERT_TRUE(mounted.ok());
    const FolderIdentity want{"uuid:" + card.uuid, "/", 2};
    auto read = folder_identity(at_, {.by_uuid = dir_ / "none"});
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, want);
    EXPECT_EQ(read->mount_source, "mount:ext4:" + device);
    link_uuid(card.uuid, device);
    EXPECT_EQ(identity(at_), want);
    // The source form is one for both; the file-system id is each one's.
    auto source = folder_identity(
        at_, {.by_uuid = dir_ / "none", .device_volumes = nullptr, .folder_fsid = nullptr});
    ASSERT_TRUE(source) << source.error();
    EXPECT_EQ(*source, (FolderIdentity{"mount:ext4:" + device, "/", 2}));
    EXPECT_EQ(in_source_form(*read), *source);
    auto fsid = folder_identity(at_, {.by_uuid = dir_ / "none", .device_volumes = nullptr});
    ASSERT_TRUE(fsid) << fsid.error();
    EXPECT_EQ(*fsid, (FolderIdentity{"fsid:" + fsid_shown(at_), "/", 2}));
    if (first) {
      EXPECT_EQ(stat_of(at_), *first_stat);
      EXPECT_NE(*read, *first);
      EXPECT_NE(*fsid, *first_fsid);
    }
    first = *read;
    first_fsid = *fsid;
    first_stat = stat_of(at_);
  }
}

// Where no by-uuid link names the device, its identifier is read from the
// device itself: the one blkid reads, and the one a link would give.
TEST_F(FolderIdentityMounts, VolumeIdentifierReadFromTheDevice) {
  struct Case {
    std::string mkfs;
    const char* type;
    std::optional<std::uint64_t> root_inode;
  };
  for (const Case& c : {Case{"mkfs.ext4 -q -F", "ext4", 2}, Case{"mkfs.vfat", "vfat", {}}}) {
    SCOPED_TRACE(c.type);
    const fs::path image = dir_ / (std::string(c.type) + ".img");
    const std::string uuid = make_image(image, c.mkfs);
    if (uuid.empty()) GTEST_SKIP() << c.mkfs << " or blkid is missing";
    LoopDevice loop(image);
    if (loop.device().empty()) GTEST_SKIP() << "losetup is not allowed";
    EXPECT_EQ(run("blkid -p -o value -s UUID " + loop.device()), uuid);
    struct stat device {};
    ASSERT_EQ(::stat(loop.device().c_str(), &device), 0);
    EXPECT_EQ(read_device_uuid(loop.device(), device.st_rdev), uuid);
    EXPECT_FALSE(read_device_uuid(loop.device(), device.st_rdev + 1));

    Mounted mounted(loop.device(), at_, c.type, "");
    if (!mounted.ok()) {
      std::cout << c.type << " cannot be mounted here: only its device was read\n";
      continue;
    }
    auto read = identity(at_);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, (FolderIdentity{"uuid:" + uuid, "/", c.root_inode}));
    EXPECT_EQ(read->mount_source, std::string("mount:") + c.type + ":" + loop.device());
    link_uuid(uuid, loop.device());
    EXPECT_EQ(identity(at_), *read);
  }
}

// A device that cannot be read keeps the mount's source as the volume,
// unless the file system's id names it (ext4 with a UUID).
TEST_F(FolderIdentityMounts, UnreadableDevicesKeepTheMountSourceOrGiveTheFsid) {
  const std::string uuid = make_image(dir_ / "a.img");
  if (uuid.empty()) GTEST_SKIP() << "mkfs.ext4 or blkid is missing";
  // A file system that has no identifier.
  make_image(dir_ / "sin-uuid.img", "mkfs.ext4 -q -F -U clear");
  LoopDevice bare(dir_ / "sin-uuid.img");
  LoopDevice disk(dir_ / "a.img");
  if (bare.device().empty() || disk.device().empty()) GTEST_SKIP() << "losetup is not allowed";
  {
    Mounted mounted(bare.device(), at_, "ext4", "");
    if (!mounted.ok()) GTEST_SKIP() << kNoExt4;
    EXPECT_EQ(fsid_shown(at_), std::string(16, '0'));
    EXPECT_EQ(identity(at_), (FolderIdentity{"mount:ext4:" + bare.device(), "/", 2}));
  }
  // A device node on a file system mounted nodev: not even root may open it.
  const fs::path nodes = dir_ / "nodos";
  fs::create_directories(nodes);
  Mounted node_folder("vk_nodos", nodes, "tmpfs", "size=64k");
  ASSERT_TRUE(node_folder.ok());
  struct stat device {};
  ASSERT_EQ(::stat(disk.device().c_str(), &device), 0);
  const fs::path node = nodes / "disco";
  ASSERT_EQ(::mknod(node.c_str(), S_IFBLK | 0600, device.st_rdev), 0);
  Mounted mounted(node.string(), at_, "ext4", "");
  ASSERT_TRUE(mounted.ok());
  ASSERT_EQ(::mount("vk_nodos", nodes.c_str(), "tmpfs", MS_REMOUNT | MS_NODEV, "size=64k"), 0);
  auto refused = read_device_uuid(node, device.st_rdev);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find(os_error(EACCES)), std::string::npos) << refused.error();
  // ext4 gives the folder the file-system id its UUID makes, read without
  // the device; with no id, the mount's source is all there is.
  auto got = identity(at_);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, (FolderIdentity{"fsid:" + fsid_shown(at_), "/", 2}));
  EXPECT_TRUE(has_volume_identifier(*got));
  EXPECT_EQ(got->mount_source, "mount:ext4:" + node.string());
  EXPECT_EQ(folder_identity(at_, {.by_uuid = by_uuid_, .folder_fsid = nullptr}),
            (FolderIdentity{"mount:ext4:" + node.string(), "/", 2}));
  // A by-uuid link to that device still names it.
  link_uuid(uuid, disk.device());
  EXPECT_EQ(identity(at_), (FolderIdentity{"uuid:" + uuid, "/", 2}));
}

// A reader of devices the test holds until it lets go; then it reads.
struct HeldReader {
  std::mutex mutex;
  std::condition_variable changed;
  bool held = true;
  int calls = 0;
  int returned = 0;

  void let_go() {
    std::lock_guard lock(mutex);
    held = false;
    changed.notify_all();
  }
};

TEST_F(FolderIdentityMounts, ADeviceThatDoesNotAnswerIsNotReadAgainForItsMount) {
  const std::string uuid_a = make_image(dir_ / "a.img");
  const std::string uuid_b = make_image(dir_ / "b.img");
  if (uuid_a.empty() || uuid_b.empty()) GTEST_SKIP() << "mkfs.ext4 or blkid is missing";
  auto held = std::make_shared<HeldReader>();
  struct LetGo {
    std::shared_ptr<HeldReader> reader;
    ~LetGo() { reader->let_go(); }
  } let_go_at_end{held};
  const auto reader = [held](const std::string& path, dev_t device) {
    {
      std::unique_lock lock(held->mutex);
      ++held->calls;
      held->changed.wait(lock, [&] { return !held->held; });
    }
    Result<std::string> uuid = read_device_uuid(path, device);
    std::lock_guard lock(held->mutex);
    ++held->returned;
    held->changed.notify_all();
    return uuid;
  };
  const IdentitySources sources{
      .by_uuid = by_uuid_,
      .device_volumes = make_device_volumes(reader, std::chrono::milliseconds(500)),
      .folder_fsid = nullptr};
  const auto calls = [&] {
    std::lock_guard lock(held->mutex);
    return held->calls;
  };

  std::string device;
  {
    LoopDevice loop(dir_ / "a.img");
    if (loop.device().empty()) GTEST_SKIP() << "losetup is not allowed";
    device = loop.device();
    Mounted mounted(device, at_, "ext4", "");
    if (!mounted.ok()) GTEST_SKIP() << kNoExt4;
    const FolderIdentity source{"mount:ext4:" + device, "/", 2};
    // Two callers at once while the device holds: one read, and the bound
    // gives both the mount's source.
    std::optional<Result<FolderIdentity>> other;
    std::thread second([&] { other = folder_identity(at_, sources); });
    EXPECT_EQ(folder_identity(at_, sources), source);
    second.join();
    EXPECT_EQ(*other, source);
    EXPECT_EQ(folder_identity(at_, sources), source);
    // Its late answer changes nothing for this mount.
    held->let_go();
    {
      std::unique_lock lock(held->mutex);
      held->changed.wait(lock, [&] { return held->returned == 1; });
    }
    EXPECT_EQ(folder_identity(at_, sources), source);
    EXPECT_EQ(calls(), 1);
  }
  // Another card in the same device is read again.
  LoopDevice loop(dir_ / "b.img", device);
  if (loop.device().empty()) GTEST_SKIP() << device << " stays taken";
  Mounted mounted(device, at_, "ext4", "");
  ASSERT_TRUE(mounted.ok());
  EXPECT_EQ(folder_identity(at_, sources), (FolderIdentity{"uuid:" + uuid_b, "/", 2}));
  EXPECT_EQ(folder_identity(at_, sources), (FolderIdentity{"uuid:" + uuid_b, "/", 2}));
  EXPECT_EQ(calls(), 2);
}

TEST_F(FolderIdentityMounts, OneImageOnTwoLoopDevicesIsOneVolume) {
  const std::string uuid = make_image(dir_ / "a.img");
  if (uuid.empty()) GTEST_SKIP() << "mkfs.ext4 or blkid is missing";
  LoopDevice first(dir_ / "a.img");
  LoopDevice second(dir_ / "a.img");
  if (first.device().empty() || second.device().empty()) GTEST_SKIP() << "losetup is not allowed";
  ASSERT_NE(first.device(), second.device());
  std::optional<FolderIdentity> seen;
  std::optional<Stat> seen_stat;
  for (const std::string& device : {first.device(), second.device()}) {
    Mounted mounted(device, at_, "ext4", "");
    if (!mounted.ok() && !seen) GTEST_SKIP() << kNoExt4;
    ASSERT_TRUE(mounted.ok()) << device;
    fs::create_directories(at_ / "DCIM");
    link_uuid(uuid, device);
    auto got = identity(at_ / "DCIM");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->volume, "uuid:" + uuid);
    EXPECT_EQ(got->path, "/DCIM");
    if (seen) {
      EXPECT_EQ(*got, *seen);
      EXPECT_NE(stat_of(at_ / "DCIM").device, seen_stat->device);
    }
    seen = *got;
    seen_stat = stat_of(at_ / "DCIM");
  }
}

// A sub-folder bound elsewhere is the folder reached through the whole
// disk; a tmpfs named like that disk's device is not that disk.
TEST_F(FolderIdentityMounts, BindMountsAndLookalikeSources) {
  const std::string uuid = make_image(dir_ / "a.img");
  if (uuid.empty()) GTEST_SKIP() << "mkfs.ext4 or blkid is missing";
  LoopDevice loop(dir_ / "a.img");
  if (loop.device().empty()) GTEST_SKIP() << "losetup is not allowed";
  link_uuid(uuid, loop.device());
  Mounted disk(loop.device(), at_, "ext4", "");
  if (!disk.ok()) GTEST_SKIP() << kNoExt4;
  fs::create_directories(at_ / "DCIM/100CAM");
  fs::create_directories(dir_ / "atado");
  Mounted bound((at_ / "DCIM").string(), dir_ / "atado", nullptr, nullptr, MS_BIND);
  ASSERT_TRUE(bound.ok());
  auto whole = identity(at_ / "DCIM/100CAM");
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->volume, "uuid:" + uuid);
  EXPECT_EQ(whole->path, "/DCIM/100CAM");
  EXPECT_EQ(identity(dir_ / "atado/100CAM"), whole);

  fs::create_directories(dir_ / "falsa");
  Mounted lookalike(loop.device(), dir_ / "falsa", "tmpfs", "size=64k");
  ASSERT_TRUE(lookalike.ok());
  auto fake = identity(dir_ / "falsa");
  ASSERT_TRUE(fake) << fake.error();
  EXPECT_EQ(fake->volume, "mount:tmpfs:" + loop.device());
}

// A device reader that is refused, as libblkid is on a disk the process may
// not open.
std::shared_ptr<DeviceVolumes> refused_device_reads() {
  return make_device_volumes(
      [](const std::string& path, dev_t) -> Result<std::string> {
        return fail("No se pudo leer el identificador de '" + path + "': " + os_error(EPERM));
      },
      std::chrono::milliseconds(500));
}

// Where neither a by-uuid link nor the device gives the identifier, ext2
// and ext4 give the folder's file-system id, which the UUID makes: one
// image is one volume on any loop device, another image (or the image with
// another UUID) another.
TEST_F(FolderIdentityMounts, WhereNoDeviceGivesItsIdentifierTheFsidDoes) {
  for (const char* type : {"ext4", "ext2"}) {
    SCOPED_TRACE(type);
    const fs::path image = dir_ / (std::string(type) + ".img");
    const std::string uuid = make_image(image, std::string("mkfs.") + type + " -q -F");
    if (uuid.empty()) GTEST_SKIP() << "mkfs." << type << " or blkid is missing";
    const IdentitySources sources{.by_uuid = dir_ / "none",
                                  .device_volumes = refused_device_reads()};
    std::optional<FolderIdentity> seen;
    for (int attach = 0; attach < 2; ++attach) {
      LoopDevice loop(image);
      if (loop.device().empty()) GTEST_SKIP() << "losetup is not allowed";
      Mounted mounted(loop.device(), at_, type, "");
      if (!mounted.ok()) GTEST_SKIP() << type << " on a loop device cannot be mounted here";
      fs::create_directories(at_ / "DCIM");
      auto got = folder_identity(at_ / "DCIM", sources);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->volume, "fsid:" + fsid_shown(at_ / "DCIM"));
      EXPECT_NE(got->volume, "fsid:" + std::string(16, '0'));
      EXPECT_EQ(got->path, "/DCIM");
      EXPECT_TRUE(got->inode);
      EXPECT_TRUE(has_volume_identifier(*got));
      EXPECT_EQ(got->mount_source, std::string("mount:") + type + ":" + loop.device());
      auto stored = read_identity_text(identity_text(*got));
      ASSERT_TRUE(stored) << stored.error();
      EXPECT_EQ(*stored, *got);
      EXPECT_TRUE(has_volume_identifier(*stored));
      // A by-uuid link gives the UUID: another form, which no fsid equals.
      link_uuid(uuid, loop.device());
      auto linked = identity(at_ / "DCIM");
      ASSERT_TRUE(linked) << linked.error();
      EXPECT_EQ(linked->volume, "uuid:" + uuid);
      EXPECT_NE(*linked, *got);
      if (seen) {
        EXPECT_EQ(*got, *seen);
      }
      seen = *got;
    }
    // The same disk with another UUID is another volume, as is another disk.
    ASSERT_TRUE(run("tune2fs -U random '" + image.string() + "'"));
    const fs::path other = dir_ / (std::string(type) + "-otro.img");
    ASSERT_FALSE(make_image(other, std::string("mkfs.") + type + " -q -F").empty());
    for (const fs::path& changed : {image, other}) {
      LoopDevice loop(changed);
      ASSERT_FALSE(loop.device().empty());
      Mounted mounted(loop.device(), at_, type, "");
      ASSERT_TRUE(mounted.ok()) << changed;
      fs::create_directories(at_ / "DCIM");
      auto got = folder_identity(at_ / "DCIM", sources);
      ASSERT_TRUE(got) << got.error();
      EXPECT_TRUE(has_volume_identifier(*got)) << changed;
      EXPECT_NE(got->volume, seen->volume) << changed;
    }
  }
}

// Only ext2, ext3, ext4 and btrfs give an id the UUID makes, and only an id
// that is neither zero nor the device number, read while the folder is on
// the mount the table names. The mount table is this system's, with the
// ext4 image's type written as another type's.
TEST_F(FolderIdentityMounts, OnlyAnFsidTheUuidMakesIsTaken) {
  if (make_image(dir_ / "a.img").empty()) GTEST_SKIP() << "mkfs.ext4 or blkid is missing";
  LoopDevice loop(dir_ / "a.img");
  if (loop.device().empty()) GTEST_SKIP() << "losetup is not allowed";
  Mounted mounted(loop.device(), at_, "ext4", "");
  if (!mounted.ok()) GTEST_SKIP() << kNoExt4;
  auto real = read_folder_fsid(at_);
  ASSERT_TRUE(real) << real.error();
  ASSERT_TRUE(real->mount_id);
  EXPECT_EQ(fmt::format("{:08x}{:08x}", real->first, real->second), fsid_shown(at_));
  auto table = read_file("/proc/self/mountinfo");
  ASSERT_TRUE(table) << table.error();
  const std::string listed = " " + at_.string() + " ";
  const std::size_t line_at = table->find(listed);
  ASSERT_NE(line_at, std::string::npos);
  const std::size_t type_at = table->find(" - ext4 ", line_at);
  ASSERT_NE(type_at, std::string::npos);
  const auto typed = [&](std::string_view type) {
    std::string text = *table;
    return text.replace(type_at + 3, 4, type);
  };
  const dev_t device = stat_of(at_).device;
  const auto giving = [](FolderFsid fsid) {
    return [fsid](const fs::path&) -> Result<FolderFsid> { return fsid; };
  };
  const std::string source = "mount:ext4:" + loop.device();
  const std::string taken = "fsid:" + fsid_shown(at_);
  struct Case {
    std::string what;
    std::string type;
    FsidReader reader;
    std::string volume;  // "mount:TYPE:…" for the source form
  };
  const FolderFsid zero{0, 0, real->mount_id};
  const FolderFsid device_number{static_cast<std::uint32_t>(device),
                                 static_cast<std::uint32_t>(std::uint64_t{device} >> 32),
                                 real->mount_id};
  FolderFsid other_mount = *real;
  *other_mount.mount_id += 1000;
  FolderFsid no_mount_id = *real;
  no_mount_id.mount_id.reset();
  const FolderFsid another{real->first ^ 1, real->second, real->mount_id};
  for (const Case& c : {
           Case{"ext4", "ext4", read_folder_fsid, taken},
           Case{"ext2", "ext2", read_folder_fsid, taken},
           Case{"ext3", "ext3", read_folder_fsid, taken},
           Case{"btrfs", "btrfs", read_folder_fsid, taken},
           Case{"xfs", "xfs", read_folder_fsid, ""},
           Case{"vfat", "vfat", read_folder_fsid, ""},
           Case{"exfat", "exfat", read_folder_fsid, ""},
           Case{"tmpfs", "tmpfs", read_folder_fsid, ""},
           Case{"nfs4", "nfs4", read_folder_fsid, ""},
           Case{"no reader", "ext4", nullptr, ""},
           Case{"zero", "ext4", giving(zero), ""},
           Case{"the device number", "ext4", giving(device_number), ""},
           Case{"on another mount", "ext4", giving(other_mount), ""},
           Case{"no mount id known", "ext4", giving(no_mount_id), taken},
           Case{"another kernel's id", "ext4", giving(another),
                "fsid:" + fmt::format("{:08x}{:08x}", another.first, another.second)},
           Case{"statfs refused", "ext4",
                [](const fs::path&) -> Result<FolderFsid> { return fail("refused"); }, ""},
       }) {
    SCOPED_TRACE(c.what);
    const IdentitySources sources{.by_uuid = dir_ / "none",
                                  .device_volumes = refused_device_reads(),
                                  .folder_fsid = c.reader};
    auto got = identity_in_mount_table(typed(c.type), at_, 2, sources);
    ASSERT_TRUE(got) << got.error();
    const std::string source_form = "mount:" + c.type + ":" + loop.device();
    EXPECT_EQ(got->volume, c.volume.empty() ? source_form : c.volume);
    EXPECT_EQ(has_volume_identifier(*got), !c.volume.empty());
    EXPECT_EQ(got->mount_source, source_form);
  }
  EXPECT_NE(taken, source);

  // A real tmpfs has an id of its own per mount: it stays known by its source.
  fs::create_directories(dir_ / "tarjeta");
  Mounted card("tarjeta", dir_ / "tarjeta", "tmpfs", "size=64k");
  ASSERT_TRUE(card.ok());
  auto card_identity = identity(dir_ / "tarjeta");
  ASSERT_TRUE(card_identity) << card_identity.error();
  EXPECT_EQ(card_identity->volume, "mount:tmpfs:tarjeta");
  EXPECT_FALSE(has_volume_identifier(*card_identity));
}

}  // namespace
}  // namespace vk
