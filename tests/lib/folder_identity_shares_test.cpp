// Which mounts name a place rather than a disk, read from mount tables as
// the kernel writes them and from the identity's stored form.
#include <gtest/gtest.h>

#include <string>

#include "lib/files.h"
#include "lib/folder_identity.h"

namespace vk {
namespace {

namespace fs = std::filesystem;

const fs::path kTables = fs::path(VK_SOURCE_DIR) / "tests/lib/fixtures/mountinfo";
const IdentitySources kNoDevices{.by_uuid = "/nonexistent/by-uuid", .device_volumes = nullptr};

// The identity of `folder` in a table of the root mount and `line`, read
// back from its stored form as the record keeps it.
FolderIdentity stored_identity(const std::string& table, const std::string& folder) {
  auto found = identity_in_mount_table(table, folder, 7, kNoDevices);
  EXPECT_TRUE(found) << table << (found ? "" : found.error());
  if (!found) return {};
  auto stored = read_identity_text(identity_text(*found));
  EXPECT_TRUE(stored) << identity_text(*found);
  return stored.value_or(FolderIdentity{});
}

// No NFS, SMB, SSH or ZFS server can be mounted here: the lines are in the
// kernel's format for those types (mount id, parent, device, root, mount
// point, options, optional fields, "-", type, source, super options).
TEST(FolderIdentityShares, ASourceThatNamesAPlaceIsAShare) {
  const std::string root = "28 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n";
  struct Case {
    const char* line;
    bool share;
  };
  const Case cases[] = {
      {"40 28 0:45 / /mnt/s rw,relatime shared:40 - nfs4 nas:/export/fotos "
       "rw,vers=4.2,rsize=1048576,wsize=1048576,hard,proto=tcp,addr=192.168.1.5",
       true},
      {"40 28 0:45 / /mnt/s rw,relatime - nfs 192.168.1.5:/srv rw,vers=3,addr=192.168.1.5", true},
      {"40 28 0:45 / /mnt/s rw,relatime - nfs4 [fd00::5]:/export rw,vers=4.2,addr=fd00::5", true},
      {"40 28 0:45 / /mnt/s rw,relatime - nfs4 :/export rw,vers=4.2", false},
      {"40 28 0:45 / /mnt/s rw,relatime - nfs4 nas:export rw,vers=4.2", false},
      {"40 28 0:45 / /mnt/s rw,relatime - nfs /srv/a:/b rw,vers=3", false},
      {"40 28 0:47 / /mnt/s rw,relatime - cifs //nas/fotos rw,vers=3.1.1,cache=strict,"
       "username=ana,uid=0,noforceuid,gid=0,noforcegid,addr=192.168.1.5",
       true},
      {"40 28 0:47 / /mnt/s rw,relatime - smb3 //nas/fotos/2024 rw,vers=3.1.1", true},
      {"40 28 0:47 / /mnt/s rw,relatime - cifs ///fotos rw,vers=3.1.1", false},
      {"40 28 0:47 / /mnt/s rw,relatime - cifs //nas rw,vers=3.1.1", false},
      {"40 28 0:47 / /mnt/s rw,relatime - cifs //nas/ rw,vers=3.1.1", false},
      {"40 28 0:49 / /mnt/s rw,nosuid,nodev,relatime - fuse.sshfs ana@nas:/home/ana "
       "rw,user_id=0,group_id=0",
       true},
      {"40 28 0:49 / /mnt/s rw,nosuid,nodev,relatime - fuse.sshfs nas: rw,user_id=0,group_id=0",
       true},
      {"40 28 0:49 / /mnt/s rw,nosuid,nodev,relatime - fuse.sshfs ana@[fd00::5]:fotos "
       "rw,user_id=0,group_id=0",
       true},
      {"40 28 0:49 / /mnt/s rw,nosuid,nodev,relatime - fuse.sshfs ana@:/home "
       "rw,user_id=0,group_id=0",
       false},
      {"40 28 0:49 / /mnt/s rw,nosuid,nodev,relatime - fuse.sshfs nas rw,user_id=0,group_id=0",
       false},
      {"40 28 0:50 / /mnt/s rw,noatime shared:1 - zfs tank/fotos rw,xattr,noacl", true},
      {"40 28 0:50 / /mnt/s rw,noatime shared:1 - zfs tank rw,xattr,noacl", true},
      {"40 28 0:50 / /mnt/s rw,noatime - zfs /tank/fotos rw,xattr,noacl", false},
      // Other types with sources of those shapes are disks or nothing at all.
      {"40 28 0:51 / /mnt/s rw,relatime - tmpfs nas:/export rw,size=1024k", false},
      {"40 28 0:52 / /mnt/s rw,relatime - overlay overlay rw,lowerdir=/l,upperdir=/u,workdir=/w",
       false},
      {"40 28 0:53 / /mnt/s rw,relatime - autofs systemd-1 rw,fd=30,pgrp=1,timeout=0", false},
      {"40 28 0:54 / /mnt/s rw,nosuid,nodev,relatime - fuse.rclone nas:/export "
       "rw,user_id=0,group_id=0",
       false},
      {"40 28 0:55 / /mnt/s rw,nosuid,nodev,relatime - fuse ana@nas:/home rw,user_id=0", false},
  };
  for (const Case& c : cases) {
    const FolderIdentity identity = stored_identity(root + c.line + "\n", "/mnt/s/DCIM");
    EXPECT_FALSE(has_volume_identifier(identity)) << c.line;
    EXPECT_EQ(names_a_share(identity), c.share) << c.line << ": " << identity_text(identity);
  }
}

// Tables captured on this machine (fixtures/mountinfo/capture.sh): an ext4
// disk known by its device, tmpfs cards and a bind mount are no shares.
TEST(FolderIdentityShares, CapturedDisksAndCardsAreNoShares) {
  const std::string vk = "/tmp/vk_mounts/";
  const std::pair<const char*, std::string> cases[] = {
      {"plain", "/tmp"},
      {"plain", "/dev/shm/x"},
      {"tmpfs", vk + "tarjeta/DCIM"},
      {"bind", vk + "bind/100CAM"},
  };
  for (const auto& [name, folder] : cases) {
    auto text = read_file(kTables / (std::string(name) + ".txt"));
    ASSERT_TRUE(text) << name;
    EXPECT_FALSE(names_a_share(stored_identity(*text, folder))) << name << " " << folder;
  }
  // An identity with a volume identifier is the disk's, whatever its mount.
  auto identified = read_identity_text("v1 uuid:0b8e3f0a-6f0e-4b8e-9d3c-4a1f1c2d3e4f /DCIM 12");
  ASSERT_TRUE(identified);
  EXPECT_FALSE(names_a_share(*identified));
}

}  // namespace
}  // namespace vk
